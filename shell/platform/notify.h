// The desktop's own places for the mail state: a notification when mail arrives and an icon in
// the tray. One backend per system: the session bus's Notifications and StatusNotifierItem
// (qt/notify_qt.cpp), the shell's notification icon (win32/notify_win32.cpp).
//
// Nothing here waits for the desktop or reports a failure: where the desktop has no
// notification service or no tray, the calls do nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// What the user asks of the tray icon and the notification. Called on the GUI thread from the
// message loop (never inside a network wait), through the framework's dispatch boundary.
class DesktopEvents {
 public:
  // The icon clicked (activated): the main window to the front.
  virtual void OnTrayActivate() = 0;
  // An entry of the icon's menu chosen, by its command.
  virtual void OnTrayCommand(unsigned command) = 0;
  // The arrival's notification clicked (its default action).
  virtual void OnNotificationClicked() = 0;

 protected:
  ~DesktopEvents() = default;
};

// One entry of the tray icon's menu; command 0 is a separator.
struct TrayMenuEntry {
  unsigned command = 0;
  std::string text;  // UTF-8; "&" marks the access key, as in window texts
};

// What the tray icon shows.
struct TrayState {
  bool mailFound = false;  // the got-mail picture, else the no-mail one
  std::string title;       // the program's name
  std::string tooltip;     // the state in words
};

// Puts the program's icon into the tray with that state and menu; events lives until
// RemoveTrayIcon. A tray that appears later (a restarted panel or shell) gets the icon again.
void ShowTrayIcon(DesktopEvents& events, const std::vector<TrayMenuEntry>& menu,
                  const TrayState& state);
// Changes the picture and the tooltip of the icon shown.
void SetTrayState(const TrayState& state);
// Takes the icon and the notification away; no event is delivered afterwards.
void RemoveTrayIcon();

// Tells the desktop that mail has arrived, replacing the program's previous notification.
// summary and body are plain UTF-8 text.
void ShowMailNotification(std::string_view summary, std::string_view body);
// Withdraws that notification if it is still shown.
void WithdrawMailNotification();

}  // namespace tovik
