// Our small window framework: an application object, windows built from dialog templates,
// message maps that bind window messages to handler members, and default processing for what
// a handler passes on. What is the same on every backend is in framework.cpp; the window
// backend (Qt on Linux, Win32 on Windows) lives in shell/platform/<backend>/, behind backend.h.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "res/windows_names.h"

namespace tovik {

// IDOK, IDCANCEL, MB_OK, SC_*, SM_*: res/windows_names.h (names and values of the Windows API).
// The framework's own command for help.
inline constexpr unsigned ID_HELP = 0xE146;

// Messages that a message map can bind.
enum class Msg {
  SysCommand,     // wParam: command value; lParam: as sent
  Paint,          //
  QueryDragIcon,  // result: Icon*
  Timer,          // wParam: timer id
  RButtonDown,    // wParam: key flags; point
  LButtonDblClk,  // wParam: key flags; point
  ShowWindow,     // wParam: show flag; lParam: status
  Command,        // wParam: command id (IDOK, IDCANCEL, ID_HELP, ...)
  InitDialog,     // the framework's call of OnInitDialog; not bound by message maps
};

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// One message on its way to a handler.
struct Message {
  Message(Msg message = Msg::Command, std::uintptr_t w = 0, std::intptr_t l = 0, Point at = {})
      : msg(message), wParam(w), lParam(l), point(at) {}
  Msg msg;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  Point point;
  std::intptr_t result = 0;  // what the handler returns, where the message has a result
};

class Bitmap;  // a picture the layer can show; created by the loaders in graphics.h
class Icon;    // the application's icon
class CWnd;
class CMenu;

struct MessageMapEntry {
  Msg msg;
  unsigned command;  // only for Msg::Command: the command id it binds
  std::function<void(CWnd&, Message&)> handler;
};

// A class's own entries and the map of its base class.
struct MessageMap {
  const MessageMap* base;
  std::vector<MessageMapEntry> entries;
};

// Declares a class's message map: a static map of its own and the virtual accessor.
#define TOVIK_DECLARE_MESSAGE_MAP()                   \
 public:                                              \
  static const ::tovik::MessageMap& ThisMessageMap(); \
  const ::tovik::MessageMap& GetMessageMap() const override;

// Entry makers: bind a message to a member of T. T must derive from CWnd.
template <class T>
MessageMapEntry OnWmSysCommand(void (T::*fn)(unsigned, std::intptr_t)) {
  return {Msg::SysCommand, 0, [fn](CWnd& w, Message& m) {
            (static_cast<T&>(w).*fn)(static_cast<unsigned>(m.wParam), m.lParam);
          }};
}
template <class T>
MessageMapEntry OnWmPaint(void (T::*fn)()) {
  return {Msg::Paint, 0, [fn](CWnd& w, Message&) { (static_cast<T&>(w).*fn)(); }};
}
template <class T>
MessageMapEntry OnWmQueryDragIcon(Icon* (T::*fn)()) {
  return {Msg::QueryDragIcon, 0, [fn](CWnd& w, Message& m) {
            m.result = reinterpret_cast<std::intptr_t>((static_cast<T&>(w).*fn)());
          }};
}
template <class T>
MessageMapEntry OnWmTimer(void (T::*fn)(unsigned)) {
  return {Msg::Timer, 0,
          [fn](CWnd& w, Message& m) { (static_cast<T&>(w).*fn)(static_cast<unsigned>(m.wParam)); }};
}
template <class T>
MessageMapEntry OnWmRButtonDown(void (T::*fn)(unsigned, Point)) {
  return {Msg::RButtonDown, 0, [fn](CWnd& w, Message& m) {
            (static_cast<T&>(w).*fn)(static_cast<unsigned>(m.wParam), m.point);
          }};
}
template <class T>
MessageMapEntry OnWmLButtonDblClk(void (T::*fn)(unsigned, Point)) {
  return {Msg::LButtonDblClk, 0, [fn](CWnd& w, Message& m) {
            (static_cast<T&>(w).*fn)(static_cast<unsigned>(m.wParam), m.point);
          }};
}
template <class T>
MessageMapEntry OnWmShowWindow(void (T::*fn)(bool, unsigned)) {
  return {Msg::ShowWindow, 0, [fn](CWnd& w, Message& m) {
            (static_cast<T&>(w).*fn)(m.wParam != 0, static_cast<unsigned>(m.lParam));
          }};
}
template <class T>
MessageMapEntry OnCommand(unsigned command, void (T::*fn)()) {
  return {Msg::Command, command, [fn](CWnd& w, Message&) { (static_cast<T&>(w).*fn)(); }};
}

// A window: a dialog or one of its controls.
class CWnd {
 public:
  CWnd();
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  static const MessageMap& ThisMessageMap();
  virtual const MessageMap& GetMessageMap() const;

  // The control of that number in this window, or nullptr.
  CWnd* GetDlgItem(int id) const;

  void SetWindowText(std::string_view text);
  // At most 254 bytes of the text (never a split UTF-8 sequence).
  std::string GetWindowText() const;

  // Check box state: 0 clear, 1 ticked.
  void SetCheck(int state);
  int GetCheck() const;

  // Picture control: shows bitmap at its own size from the control's top-left corner and
  // hands back the bitmap shown before (nullptr if none). The control does not own it.
  Bitmap* SetBitmap(Bitmap* bitmap);
  Bitmap* GetBitmap() const;

  // The error message box and its kin: modal over this window, one OK button, no icon.
  // Returns IDOK when closed. Ticks are still delivered while it is open.
  int MessageBox(std::string_view text, std::string_view caption, unsigned type = MB_OK);

  // Window timer: WM_TIMER once per period; arming an armed id replaces its period and starts
  // its count afresh. No tick of that id arrives after KillTimer.
  void SetTimer(unsigned id, std::uint32_t periodMs);
  void KillTimer(unsigned id);

  void SetIcon(Icon* icon, bool bigIcon);
  bool IsIconic() const;
  Rect GetClientRect() const;
  bool IsWindowEnabled() const;
  bool IsWindowVisible() const;
  std::string GetCaption() const;

  // Brings the window to the front as the user's choice: restored if minimised, shown, raised
  // and activated.
  void SetForegroundWindow();

  // The window's system menu (nullptr if the window has none).
  CMenu* GetSystemMenu(bool revert);

  // Passes the message being handled on to default processing.
  void Default();

  // Delivers a message: the first matching entry of the message map chain, or default
  // processing. Errors raised by a handler stop here and go to the application's
  // ProcessWndProcException.
  void Dispatch(Message& message);

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 protected:
  // What default processing does with a message no handler took, or one passed on.
  virtual void DefaultProcessing(Message& message);

 private:
  friend class CDialog;
  std::unique_ptr<Impl> impl_;
  Message* current_ = nullptr;
};

// The system menu of a window.
class CMenu {
 public:
  virtual ~CMenu() = default;
  virtual void AppendSeparator() = 0;
  virtual void AppendString(unsigned command, std::string_view text) = 0;
  // Entries in order, for tests: separators as "-", otherwise the text.
  virtual std::vector<std::string> Entries() const = 0;
};

// A modal dialog built from a template number.
class CDialog : public CWnd {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit CDialog(int templateId, CWnd* parent = nullptr);
  ~CDialog() override;

  // Creates the window from the template, runs OnInitDialog, centres it (the main window in
  // the screen's work area, the others over their owner), shows it and runs a nested message
  // loop until EndDialog. The owner (parent, or else the application's main window) takes no
  // input meanwhile. Returns the value given to EndDialog.
  int DoModal();
  void EndDialog(int result);

  virtual bool OnInitDialog();
  virtual void DoDataExchange() {}
  virtual void OnOK();
  virtual void OnCancel();

  int TemplateId() const { return templateId_; }
  // The dialog currently running modally on top, or nullptr; for tests and the layer.
  static CDialog* TopModal();

 protected:
  bool UpdateData(bool saveAndValidate = true);

 private:
  int templateId_;
  CWnd* parent_;
};

// The application object.
class CWinApp {
 public:
  // appName nullptr: the executable's file name without extension.
  explicit CWinApp(const char* appName = nullptr);
  virtual ~CWinApp();

  virtual bool InitInstance();
  virtual int ExitInstance();
  // The framework's handling of an error raised in a message handler: a message box with the
  // application's name as caption and a short description; the program goes on.
  virtual void ProcessWndProcException(const std::exception& error, const Message& message);
  // F1: help for this program.
  virtual void OnHelp();

  bool Enable3dControls() { return true; }
  const std::string& AppName() const { return appName_; }

  // The application's main window: owner of every dialog and box made without one.
  CWnd* m_pMainWnd = nullptr;

 private:
  std::string appName_;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// A message box with a string of the table, owned by the main window if there is one, with the
// application's name as caption.
int AfxMessageBox(int stringId, unsigned type = MB_OK);
// Starts the framework: the toolkit, the application's InitInstance, ExitInstance; returns the
// process's exit status.
int AfxWinMain(int argc, char** argv);

// The string of the table, or nothing when it is absent.
std::optional<std::string> LoadResourceString(int id);

int GetSystemMetrics(int index);

// Painting a window's client area (used for the minimised icon).
class CPaintDC {
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC();
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;
  void DrawIcon(int x, int y, Icon* icon);
  // Erases the background behind a minimised window's icon.
  void EraseIconBackground();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik
