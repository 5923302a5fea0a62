// The window framework's part that is the same on every backend: message-map dispatch and its
// error boundary, default processing, modal runs and owners, the application object and the
// Afx functions. The window system is reached through backend.h only.
#include <algorithm>
#include <stdexcept>

#include "core/connection.h"
#include "core/utf8_cap.h"
#include "shell/platform/backend.h"

namespace tovik {

namespace {

constexpr std::size_t kMaxWindowTextBytes = 254;
constexpr std::size_t kMaxErrorDetailBytes = 200;

CWinApp* g_app = nullptr;
std::vector<CDialog*> g_modalStack;

bool HasOpenWindow(const CWnd* window) {
  return window != nullptr && backend::IsOpen(*window);
}

// The owner of a box or dialog made for `window`: that window, else the main window, else none.
CWnd* ResolveOwner(const CWnd* window, const CWnd* self) {
  CWnd* owner = backend::TopWindowOf(window);
  if (owner != nullptr && owner != self && HasOpenWindow(owner)) return owner;
  CWnd* main = AfxGetMainWnd();
  if (main != nullptr && main != self && HasOpenWindow(main)) return main;
  return nullptr;
}

void DisableWindow(CWnd* window) {
  if (window == nullptr) return;
  ++backend::Common(*window).disableCount;
  backend::OnDisabled(*window);
}

void EnableWindow(CWnd* window) {
  if (window == nullptr) return;
  backend::WindowCommon& common = backend::Common(*window);
  if (common.disableCount > 0) --common.disableCount;
  if (common.disableCount == 0) backend::OnEnabled(*window);
}

void EndModalOwnership(backend::WindowCommon& d) {
  if (!d.ownerDisabled) return;
  d.ownerDisabled = false;
  EnableWindow(d.owner);
}

void ReportHandlerError(const std::exception& error, const Message& message) {
  try {
    if (g_app != nullptr) {
      g_app->ProcessWndProcException(error, message);
    } else {
      CWinApp fallback;
      fallback.ProcessWndProcException(error, message);
    }
  } catch (...) {
    // The error handler itself failed: nothing sound is left to do.
    std::terminate();
  }
}

void RemoveFromModalStack(CDialog* dialog) {
  g_modalStack.erase(std::remove(g_modalStack.begin(), g_modalStack.end(), dialog),
                     g_modalStack.end());
}

int RunMessageBox(const CWnd* at, std::string_view text, std::string_view caption) {
  backend::Start();
  CWnd* owner = ResolveOwner(at, nullptr);
  DisableWindow(owner);
  backend::RunMessageBox(owner, text, caption);
  EnableWindow(owner);
  return IDOK;
}

}  // namespace

// ---- for the backends ----

namespace backend {

const std::vector<CDialog*>& ModalStack() {
  return g_modalStack;
}

CWnd* TopWindowOf(const CWnd* window) {
  if (window == nullptr) return nullptr;
  CWnd* dialog = Common(*window).dialog;
  return dialog != nullptr ? dialog : const_cast<CWnd*>(window);
}

void SendCommand(CWnd* window, unsigned id) {
  Message message{Msg::Command, id};
  window->Dispatch(message);
}

void SendSysCommand(CWnd* window, unsigned command) {
  Message message{Msg::SysCommand, command};
  window->Dispatch(message);
}

void CallGuarded(const Message& message, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    ReportHandlerError(error, message);
  } catch (...) {
    ReportHandlerError(std::runtime_error("unknown error"), message);
  }
}

int MulDiv(int number, int numerator, int denominator) {
  const long long product = static_cast<long long>(number) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : (product - half) / denominator);
}

Rect DialogUnitsToPixels(int baseX, int baseY, int x, int y, int cx, int cy) {
  const int left = MulDiv(x, baseX, 4);
  const int top = MulDiv(y, baseY, 8);
  return {left, top, left + MulDiv(cx, baseX, 4), top + MulDiv(cy, baseY, 8)};
}

}  // namespace backend

// ---- CWnd ----

const MessageMap& CWnd::ThisMessageMap() {
  static const MessageMap map{nullptr, {}};
  return map;
}

const MessageMap& CWnd::GetMessageMap() const {
  return ThisMessageMap();
}

void CWnd::SetWindowText(std::string_view text) {
  backend::SetWindowText(*this, text);
}

std::string CWnd::GetWindowText() const {
  return CapUtf8(backend::WindowText(*this), kMaxWindowTextBytes);
}

int CWnd::MessageBox(std::string_view text, std::string_view caption, unsigned) {
  return RunMessageBox(this, text, caption);
}

void CWnd::Default() {
  if (current_ != nullptr) DefaultProcessing(*current_);
}

void CWnd::Dispatch(Message& message) {
  Message* saved = current_;
  current_ = &message;
  backend::CallGuarded(message, [&] {
    for (const MessageMap* map = &GetMessageMap(); map != nullptr; map = map->base) {
      for (const MessageMapEntry& entry : map->entries) {
        if (entry.msg != message.msg) continue;
        if (message.msg == Msg::Command && entry.command != message.wParam) continue;
        entry.handler(*this, message);
        return;
      }
    }
    DefaultProcessing(message);
  });
  current_ = saved;
}

void CWnd::DefaultProcessing(Message& message) {
  switch (message.msg) {
    case Msg::SysCommand:
      switch (message.wParam & 0xFFF0) {
        case SC_CLOSE:
          backend::SendCommand(this, IDCANCEL);
          break;
        case SC_MINIMIZE:
          backend::Minimize(*backend::TopWindowOf(this));
          break;
        case SC_MOVE:
          backend::StartMove(*backend::TopWindowOf(this));
          break;
        default:
          break;
      }
      break;
    case Msg::Command:
      if (message.wParam == ID_HELP && g_app != nullptr) g_app->OnHelp();
      break;
    case Msg::QueryDragIcon:
      message.result = 0;
      break;
    default:
      break;
  }
}

// ---- CDialog ----

const MessageMap& CDialog::ThisMessageMap() {
  static const MessageMap map{&CWnd::ThisMessageMap(),
                              {
                                  OnCommand(IDOK, &CDialog::OnOK),
                                  OnCommand(IDCANCEL, &CDialog::OnCancel),
                              }};
  return map;
}

const MessageMap& CDialog::GetMessageMap() const {
  return ThisMessageMap();
}

CDialog::CDialog(int templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
  backend::EndModalLoop(*this);
  EndModalOwnership(backend::Common(*this));
  RemoveFromModalStack(this);
}

int CDialog::DoModal() {
  backend::Start();
  const DialogTemplate* t = FindDialogTemplate(templateId_);
  backend::WindowCommon& d = backend::Common(*this);
  if (t == nullptr || backend::IsOpen(*this)) return -1;
  CWnd* owner = ResolveOwner(parent_, this);
  if (parent_ == nullptr && AfxGetMainWnd() == this) owner = nullptr;
  d.owner = owner;
  backend::CreateDialogWindow(*this, *t, owner);
  d.ended = false;
  d.result = -1;
  g_modalStack.push_back(this);

  bool focusFirst = true;
  const Message init{Msg::InitDialog};
  backend::CallGuarded(init, [&] { focusFirst = OnInitDialog(); });
  if (!d.ended) {
    backend::PlaceDialog(*this, owner);
    if (owner != nullptr) {
      DisableWindow(owner);
      d.ownerDisabled = true;
    }
    Message show{Msg::ShowWindow, 1, 0};
    Dispatch(show);
  }
  if (!d.ended && backend::IsOpen(*this)) backend::RunModalLoop(*this, focusFirst);
  EndModalOwnership(d);
  const int result = d.result;
  backend::DestroyDialogWindow(*this);
  d.owner = nullptr;
  RemoveFromModalStack(this);
  return result;
}

void CDialog::EndDialog(int result) {
  backend::WindowCommon& d = backend::Common(*this);
  d.result = result;
  d.ended = true;
  backend::EndModalLoop(*this);
  EndModalOwnership(d);
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

CDialog* CDialog::TopModal() {
  return g_modalStack.empty() ? nullptr : g_modalStack.back();
}

bool CDialog::UpdateData(bool) {
  DoDataExchange();
  return true;
}

// ---- application ----

CWinApp::CWinApp(const char* appName)
    : appName_(appName != nullptr ? std::string(appName) : backend::ExecutableStem()) {
  if (g_app == nullptr) g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

bool CWinApp::InitInstance() {
  return true;
}

int CWinApp::ExitInstance() {
  return 0;
}

void CWinApp::ProcessWndProcException(const std::exception& error, const Message&) {
  std::string text = dynamic_cast<const ConnectionError*>(&error) != nullptr
                         ? "サーバとの接続でエラーが発生しました。"
                         : "処理中にエラーが発生しました。";
  const std::string detail = CapUtf8(error.what(), kMaxErrorDetailBytes);
  if (!detail.empty()) text += "\n(" + detail + ")";
  RunMessageBox(AfxGetMainWnd(), text, appName_);
}

void CWinApp::OnHelp() {
  RunMessageBox(AfxGetMainWnd(),
                "使い方\n"
                "\n"
                "・右クリック: 設定を開きます。\n"
                "・ダブルクリック: メールプログラムを起動します。\n"
                "・システムメニュー: メニューキー、Shift+F10 または中ボタンの\n"
                "  クリックで開きます。\n"
                "・Esc または Enter: ウィンドウを閉じ、プログラムを終わります。",
                appName_);
}

CWinApp* AfxGetApp() {
  return g_app;
}

CWnd* AfxGetMainWnd() {
  return g_app != nullptr ? g_app->m_pMainWnd : nullptr;
}

int AfxMessageBox(int stringId, unsigned) {
  const std::string caption = g_app != nullptr ? g_app->AppName() : backend::ExecutableStem();
  return RunMessageBox(AfxGetMainWnd(), LoadResourceString(stringId).value_or(""), caption);
}

int AfxWinMain(int argc, char** argv) {
  return backend::RunApplication(argc, argv, [] {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return 0;
    if (app->InitInstance()) backend::RunMainLoop();
    return app->ExitInstance();
  });
}

}  // namespace tovik
