// What the desktop's notification and tray icon say about the mail state, and the tray's menu.
#pragma once

#include <string>
#include <vector>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "shell/platform/notify.h"

namespace tovik {

// Commands of the tray icon's menu.
inline constexpr unsigned ID_TRAY_SETTINGS = 0x8001;
inline constexpr unsigned ID_TRAY_ABOUT = 0x8002;
inline constexpr unsigned ID_TRAY_EXIT = 0x8003;

// The arrival's notification: a summary, and the account as "user ID@server" (the server's
// host name without scheme or port; the text as typed when it is no address).
inline constexpr char kArrivalSummary[] = "メールが届きました";
std::string AccountText(const Settings& settings);

// The tray icon before the first verdict, and after one.
TrayState TrayStateBeforeCheck();
TrayState TrayStateOf(bool mailFound);

// Settings, About, a separator, quit.
std::vector<TrayMenuEntry> TrayMenu();

// The desktop's part of one verdict: the tray's picture and tooltip, and the notification
// shown at an arrival or withdrawn when the maildrop is empty again.
void ShowDesktopMailState(bool mailFound, const MailReaction& reaction);

}  // namespace tovik
