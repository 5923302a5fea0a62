#include "shell/desktop_state.h"

#include <optional>

#include "core/server_address.h"
#include "res/resource.h"
#include "shell/platform/framework.h"

namespace tovik {

namespace {
constexpr char kTitle[] = "Tovik";
}  // namespace

std::string AccountText(const Settings& settings) {
  const std::optional<ServerAddress> address = ParseServerAddress(settings.server);
  return settings.userId + "@" + (address ? address->host : settings.server);
}

TrayState TrayStateBeforeCheck() {
  return {false, kTitle, "まだ確認していません"};
}

TrayState TrayStateOf(bool mailFound) {
  return {mailFound, kTitle, mailFound ? "メールがあります" : "メールはありません"};
}

std::vector<TrayMenuEntry> TrayMenu() {
  std::vector<TrayMenuEntry> menu;
  menu.push_back({ID_TRAY_SETTINGS, "設定(&S)..."});
  const std::optional<std::string> about = LoadResourceString(IDS_ABOUTBOX);
  if (about && !about->empty()) menu.push_back({ID_TRAY_ABOUT, *about});
  menu.push_back({0, {}});
  menu.push_back({ID_TRAY_EXIT, "終了(&X)"});
  return menu;
}

void ShowDesktopMailState(bool mailFound, const MailReaction& reaction) {
  SetTrayState(TrayStateOf(mailFound));
  if (reaction.announce) ShowMailNotification(kArrivalSummary, AccountText(theSettings));
  if (reaction.withdraw) WithdrawMailNotification();
}

}  // namespace tovik
