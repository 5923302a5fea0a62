// The system menu on Qt: a popup of our own with the close entry and what the program appends;
// a choice goes out as Msg::SysCommand from the loop, never to a disabled window.
#include <QMenu>
#include <algorithm>

#include "shell/platform/qt/window_qt.h"

namespace tovik {

using backend::SendSysCommand;

namespace qtlayer {

void OpenSystemMenu(CWnd* window, const QPoint& globalPos) {
  CMenu* menu = window->GetSystemMenu(false);
  if (menu == nullptr) return;
  static_cast<SystemMenu*>(menu)->Popup(globalPos);
}

}  // namespace qtlayer

SystemMenu::SystemMenu(CWnd* window) : window_(window), menu_(std::make_unique<QMenu>()) {
  Add({SC_CLOSE, "閉じる(&C)"});
}

SystemMenu::~SystemMenu() = default;

void SystemMenu::AppendSeparator() {
  Add({0, "-"});
}

void SystemMenu::AppendString(unsigned command, std::string_view text) {
  Add({command, std::string(text)});
}

std::vector<std::string> SystemMenu::Entries() const {
  std::vector<std::string> texts;
  for (const Entry& entry : entries_) texts.push_back(entry.text);
  return texts;
}

void SystemMenu::Add(Entry entry) {
  if (entry.command == 0 && entry.text == "-") {
    menu_->addSeparator();
  } else {
    QString text = ToQ(entry.text);
    if (entry.command == SC_CLOSE) text += QStringLiteral("\tAlt+F4");
    QAction* action = menu_->addAction(text);
    action->setData(entry.command);
    QObject::connect(action, &QAction::triggered, menu_.get(),
                     [window = window_, command = entry.command] {
                       QWidget* widget = window->impl()->widget;
                       qtlayer::PostToLoop(widget, [window, command] {
                         if (window->impl()->disableCount == 0) SendSysCommand(window, command);
                       });
                     });
  }
  entries_.push_back(std::move(entry));
}

void SystemMenu::Popup(const QPoint& globalPos) {
  menu_->popup(globalPos);
}

bool SystemMenu::IsOpen() const {
  return menu_->isVisible();
}

void SystemMenu::Close() {
  menu_->hide();
}

bool SystemMenu::HasCommand(unsigned command) const {
  return std::any_of(entries_.begin(), entries_.end(), [command](const Entry& entry) {
    return entry.command == command && entry.text != "-";
  });
}

bool SystemMenu::Choose(unsigned command) {
  for (QAction* action : menu_->actions()) {
    if (!action->isSeparator() && action->data().toUInt() == command) {
      menu_->hide();
      action->trigger();
      return true;
    }
  }
  return false;
}

CMenu* CWnd::GetSystemMenu(bool revert) {
  Impl& d = *impl_;
  if (d.role != WindowRole::dialog || !(d.windowStyle & WS_SYSMENU)) return nullptr;
  if (revert) {
    d.systemMenu.reset();
    return nullptr;
  }
  if (!d.systemMenu) d.systemMenu = std::make_unique<SystemMenu>(this);
  return d.systemMenu.get();
}

}  // namespace tovik
