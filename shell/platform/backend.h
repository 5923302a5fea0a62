// Inside the platform layer: what a window backend (qt/, win32/) gives the backend-neutral
// framework (framework.cpp), and what the neutral part gives the backends. Not for callers:
// the program and its tests see framework.h only.
//
// Who does what:
// - framework.cpp (every backend): message maps and Dispatch, the dispatch boundary (errors
//   of handlers go to CWinApp::ProcessWndProcException), default processing, CDialog's modal
//   run and EndDialog, owners (which window a box or dialog is for, disabling it meanwhile,
//   counted), the stack of modal dialogs, CWinApp and the Afx functions, the UTF-8 cap of
//   window texts, dialog-unit arithmetic.
// - a backend: everything that touches the window system, in files by concern (dialogs and
//   controls, message boxes, timers and network waits, the system menu, painting, start-up),
//   implementing the functions below plus these members of framework.h directly:
//     CWnd::CWnd, CWnd::~CWnd (CWnd::Impl is the backend's own type), GetDlgItem, SetCheck,
//     GetCheck, SetBitmap, GetBitmap, SetTimer, KillTimer, SetIcon, IsIconic, GetClientRect,
//     IsWindowEnabled, IsWindowVisible, GetCaption, SetForegroundWindow, GetSystemMenu; CMenu's
//     implementation; CPaintDC; GetSystemMetrics; the loaders of graphics.h (pictures and the
//     icon).
//   It installs its network wait hooks into the socket layer (SetNetworkWaitHooks) in Start().
//   Its CWnd::Impl holds a WindowCommon (below) that Common() hands out. For tests it also
//   implements shell/platform/test_access.h (test_access_<backend>.cpp, never shipped).
//
// Rules every backend keeps (the layer tests check them on each backend):
// - Window texts cross this interface as UTF-8; a backend converts at its own API calls.
// - Nothing runs a message handler while a network wait runs: ticks, input, close requests
//   and calls posted to the loop are held back and delivered after the wait ends, and the
//   windows stay painted meanwhile.
// - A disabled window (WindowCommon::disableCount > 0) takes no input, its system menu
//   included.
// - Handlers are called only through CWnd::Dispatch, which is the dispatch boundary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "res/dialog_template.h"
#include "shell/platform/framework.h"

namespace tovik::backend {

// ---- per-window state kept by the neutral part (held in each backend's CWnd::Impl) ----

struct WindowCommon {
  // A control: the window that holds it. nullptr for a window (dialog) or a bare CWnd.
  CWnd* dialog = nullptr;
  // A dialog running modally: the window it was made for (disabled while it runs), or none.
  CWnd* owner = nullptr;
  bool ownerDisabled = false;
  // Owned dialogs and boxes open over this window; input is dropped while above zero.
  int disableCount = 0;
  // The modal run: EndDialog has been called, with this result.
  bool ended = false;
  int result = -1;
};
WindowCommon& Common(const CWnd& window);

// ---- implemented by the backend ----

// Starts the window system for this process if it is not started yet: the toolkit or the
// window classes, the dialog font's substitution, the input filter, the network wait hooks.
// Safe to call more than once; called before any window or box is made.
void Start();
// AfxWinMain's frame: sets up the window system for the program's run (the program reads no
// command line), calls body, takes the network wait hooks down again and returns body's value.
int RunApplication(int argc, char** argv, const std::function<int()>& body);
// Runs the main message loop until the program quits (after an InitInstance that returned true).
void RunMainLoop();
// The executable's file name without extension ("tovik" when it cannot be told).
std::string ExecutableStem();

// Whether the window has an open native window (a dialog between CreateDialogWindow and
// DestroyDialogWindow, or a control of one).
bool IsOpen(const CWnd& window);
// The window's text as UTF-8, uncapped: a dialog's caption, an edit's contents, a button's or
// check box's label, a static text as last given.
std::string WindowText(const CWnd& window);
// Sets it (the caption of a dialog); a static text without SS_NOPREFIX shows "&&" as "&" and
// drops a single "&". Does nothing on a window that is not open.
void SetWindowText(CWnd& window, std::string_view text);

// Called when the window's disable count goes from 0 to 1: close its system menu if open.
void OnDisabled(CWnd& window);
// Called when the count is back at 0: activate the window again if it is visible.
void OnEnabled(CWnd& window);

// Makes the dialog's window from its template, hidden: caption, style, font, size from dialog
// units (DialogUnitsToPixels), the controls with their ids, styles, texts and pictures.
// Controls take the focus by WS_TABSTOP; statics take no mouse input. owner: the owning window
// (open) or nullptr; a dialog other than the main window without an owner blocks the others.
void CreateDialogWindow(CDialog& dialog, const DialogTemplate& t, CWnd* owner);
// Centres the (still hidden) dialog: over owner's frame, or in the work area of the screen for
// none, and keeps it inside that work area.
void PlaceDialog(CDialog& dialog, CWnd* owner);
// Shows the dialog, raises and activates it, gives the focus to its first visible tab stop when
// focusFirst, then runs a nested message loop until EndModalLoop. Called once per DoModal.
void RunModalLoop(CDialog& dialog, bool focusFirst);
// Hides the dialog and makes its running RunModalLoop return (soon, from the loop). Safe to
// call when no loop runs, and more than once.
void EndModalLoop(CDialog& dialog);
// Destroys the dialog's native window and its controls, timers and system menu. The CDialog
// object itself stays (it may be run again).
void DestroyDialogWindow(CDialog& dialog);

// What default processing does for SC_MINIMIZE and SC_MOVE on a top-level window.
void Minimize(CWnd& window);
void StartMove(CWnd& window);

// Shows the framework's message box, modal, and returns when it is closed (OK, Enter, Esc,
// Alt+F4 or the close box). owner: open, already disabled by the caller, or nullptr. The box
// has the caption, the text, one OK button, no icon; ticks are still delivered while it is
// open. Registers it for test_access while open.
void RunMessageBox(CWnd* owner, std::string_view text, std::string_view caption);

// ---- implemented once, in framework.cpp, for the backends ----

// The dialogs running modally, the first started first.
const std::vector<CDialog*>& ModalStack();
// The window a control belongs to (the window itself for a window); nullptr for nullptr.
CWnd* TopWindowOf(const CWnd* window);
// Delivers Msg::Command id / Msg::SysCommand command to window (through Dispatch).
void SendCommand(CWnd* window, unsigned id);
void SendSysCommand(CWnd* window, unsigned command);
// Runs fn as Dispatch runs handlers: an error it raises goes to the application's
// ProcessWndProcException for message.
void CallGuarded(const Message& message, const std::function<void()>& fn);
// Dialog units to pixels with the font's base units (x from the average width of the Latin
// letters, y from the height), rounded as the platform rounds: x * baseX / 4, y * baseY / 8.
Rect DialogUnitsToPixels(int baseX, int baseY, int x, int y, int cx, int cy);
// number * numerator / denominator, rounded half away from zero, without overflow.
int MulDiv(int number, int numerator, int denominator);

}  // namespace tovik::backend
