// The tray icon and the arrival's notification under Wine: what reaches the shell, what Wine's
// tray shows on the screen, and the user's clicks and menu choice coming back to the program.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h, which they need
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "shell/desktop_state.h"
#include "shell/platform/notify.h"
#include "shell/platform/test_access.h"
#include "tests/tray_win32/notify_icon_calls.h"

namespace tovik::traytest {
namespace {

using namespace std::chrono_literals;

constexpr UINT kCallbackMessage = WM_APP + 1;  // the program's, as the shell posts it back

struct Host : DesktopEvents {
  int activations = 0;
  int clicks = 0;
  std::vector<unsigned> commands;
  void OnTrayActivate() override { ++activations; }
  void OnTrayCommand(unsigned command) override { commands.push_back(command); }
  void OnNotificationClicked() override { ++clicks; }
};

HWND OurWindow() {
  return FindWindowW(L"TovikNotifyIcon", nullptr);
}

// Without a tray of the X desktop, Wine's X11 driver shows the icons in a window of its own;
// in a virtual desktop, explorer's taskbar holds them.
HWND WinesTray() {
  for (const wchar_t* name : {L"__winex11_standalone_tray", L"Shell_TrayWnd"}) {
    HWND tray = FindWindowW(name, nullptr);
    if (tray != nullptr && IsWindowVisible(tray)) return tray;
  }
  return nullptr;
}

// What the screen shows in the tray's client area, 0xRRGGBB from the top left.
struct Shot {
  RECT screen{};  // the area on the screen
  int width = 0;
  int height = 0;
  std::vector<unsigned> pixels;
};

std::optional<Shot> ShootTray() {
  HWND tray = WinesTray();
  if (tray == nullptr || !IsWindowVisible(tray)) return std::nullopt;
  Shot shot;
  RECT client{};
  GetClientRect(tray, &client);
  POINT origin{0, 0};
  ClientToScreen(tray, &origin);
  shot.width = client.right;
  shot.height = client.bottom;
  shot.screen = {origin.x, origin.y, origin.x + shot.width, origin.y + shot.height};
  if (shot.width <= 0 || shot.height <= 0) return std::nullopt;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = shot.width;
  info.bmiHeader.biHeight = -shot.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, shot.width, shot.height, screen, origin.x, origin.y, SRCCOPY);
  GdiFlush();
  const auto* p = static_cast<const unsigned*>(bits);
  shot.pixels.assign(p, p + shot.width * shot.height);
  for (unsigned& px : shot.pixels) px &= 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return shot;
}

// Writes the shot as a 24-bit BMP file beside the test.
void SaveShot(const Shot& shot, const std::string& name) {
  const std::string path = std::string(TOVIK_SHOTS_DIR) + "\\" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  const int stride = (shot.width * 3 + 3) & ~3;
  const unsigned size = 54 + static_cast<unsigned>(stride * shot.height);
  unsigned char header[54] = {'B', 'M'};
  auto put32 = [&](int at, unsigned v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<unsigned>(shot.width));
  put32(22, static_cast<unsigned>(shot.height));
  header[26] = 1;
  header[28] = 24;
  std::fwrite(header, 1, sizeof header, file);
  std::vector<unsigned char> row(static_cast<std::size_t>(stride));
  for (int y = shot.height - 1; y >= 0; --y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned px = shot.pixels[static_cast<std::size_t>(y * shot.width + x)];
      row[static_cast<std::size_t>(x * 3)] = static_cast<unsigned char>(px);
      row[static_cast<std::size_t>(x * 3 + 1)] = static_cast<unsigned char>(px >> 8);
      row[static_cast<std::size_t>(x * 3 + 2)] = static_cast<unsigned char>(px >> 16);
    }
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
}

// The pictures' colours, near enough for a reduced drawing.
bool Near(unsigned px, unsigned rgb, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((px >> shift) & 0xFF),
              b = static_cast<int>((rgb >> shift) & 0xFF);
    if (a - b > tolerance || b - a > tolerance) return false;
  }
  return true;
}
int Count(const Shot& shot, unsigned rgb) {
  int count = 0;
  for (unsigned px : shot.pixels) count += Near(px, rgb, 24) ? 1 : 0;
  return count;
}
constexpr unsigned kGround = 0x99BBFF, kGotMail = 0xFC9551, kNoMail = 0xFFD0B6;

// The centre of our icon on the screen: the middle of the pictures' ground in the tray.
std::optional<POINT> IconCentre(const Shot& shot) {
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (Near(shot.pixels[static_cast<std::size_t>(y * shot.width + x)], kGround, 16)) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  if (n < 20) return std::nullopt;
  return POINT{shot.screen.left + sx / n, shot.screen.top + sy / n};
}

void MouseClickAt(POINT at, bool right) {
  SetCursorPos(at.x, at.y);
  INPUT input[2] = {};
  input[0].type = input[1].type = INPUT_MOUSE;
  input[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  input[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  SendInput(2, input, sizeof(INPUT));
}

HWND OpenMenu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
}

std::wstring Text(const wchar_t* field) {
  return field;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFramework();
    NotifyIconCalls().clear();
    mailPresent = false;
    theSettings = Settings{};
    theSettings.server = "pop3s://mail.example.org:995";
    theSettings.userId = "alice";
    ShowTrayIcon(host, TrayMenu(), TrayStateBeforeCheck());
  }
  void TearDown() override { RemoveTrayIcon(); }

  // A verdict as the indicator hands it to the desktop.
  void Verdict(bool mailFound) { ShowDesktopMailState(mailFound, RecordVerdict(mailFound, 0)); }

  // The calls with any of these flags since index from.
  std::vector<NotifyIconCall> CallsWith(UINT flags, std::size_t from = 0) const {
    std::vector<NotifyIconCall> found;
    const auto& calls = NotifyIconCalls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].data.uFlags & flags) found.push_back(calls[i]);
    }
    return found;
  }

  Host host;
};

TEST_F(TrayTest, TheIconIsAddedAndWinesTrayShowsItFollowingTheVerdicts) {
  ASSERT_FALSE(NotifyIconCalls().empty());
  const NotifyIconCall& add = NotifyIconCalls().front();
  EXPECT_EQ(add.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_TRUE(add.taken);
  EXPECT_EQ(add.data.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP),
            static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(add.data.hWnd, OurWindow());
  EXPECT_NE(add.data.hIcon, nullptr);
  EXPECT_EQ(Text(add.data.szTip), L"Tovik - まだ確認していません");

  const struct {
    const char* what;
    std::optional<bool> verdict;  // nothing: before the first check
    unsigned glyph, otherGlyph;
    const wchar_t* tip;
    const char* file;
  } kStates[] = {
      {"before the first check", std::nullopt, kNoMail, kGotMail, L"Tovik - まだ確認していません",
       "tray_before.bmp"},
      {"mail", true, kGotMail, kNoMail, L"Tovik - メールがあります", "tray_gotmail.bmp"},
      {"no mail", false, kNoMail, kGotMail, L"Tovik - メールはありません", "tray_nomail.bmp"},
  };
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.what);
    const std::size_t from = NotifyIconCalls().size();
    if (state.verdict) {
      Verdict(*state.verdict);
      const auto modified = CallsWith(NIF_ICON, from);
      ASSERT_EQ(modified.size(), 1u);
      EXPECT_EQ(modified[0].message, static_cast<DWORD>(NIM_MODIFY));
      EXPECT_TRUE(modified[0].taken);
      EXPECT_EQ(Text(modified[0].data.szTip), state.tip);
    }
    // Wine's tray draws the icon of the state.
    std::optional<Shot> shot;
    const bool drawn = test::RunUntil(
        [&] {
          shot = ShootTray();
          return shot && Count(*shot, state.glyph) > 3 && Count(*shot, state.otherGlyph) == 0;
        },
        5s);
    ASSERT_TRUE(shot) << "no tray window of Wine's on the screen";
    SaveShot(*shot, state.file);
    EXPECT_TRUE(drawn) << "glyph pixels " << Count(*shot, state.glyph) << ", other "
                       << Count(*shot, state.otherGlyph) << ", ground " << Count(*shot, kGround);
    EXPECT_GT(Count(*shot, kGround), 50);
  }
}

TEST_F(TrayTest, TheArrivalsTextReachesTheShellAndIsWithdrawnWhenEmpty) {
  Verdict(true);
  auto infos = CallsWith(NIF_INFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_TRUE(infos[0].taken);
  EXPECT_EQ(Text(infos[0].data.szInfoTitle), L"メールが届きました");
  EXPECT_EQ(Text(infos[0].data.szInfo), L"alice@mail.example.org");
  EXPECT_EQ(infos[0].data.dwInfoFlags & NIIF_ICON_MASK, static_cast<DWORD>(NIIF_INFO));

  Verdict(true);  // mail that stays: no second notification
  EXPECT_EQ(CallsWith(NIF_INFO).size(), 1u);
  Verdict(false);  // empty again: withdrawn with an empty text
  infos = CallsWith(NIF_INFO);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(Text(infos[1].data.szInfo), L"");
  Verdict(false);
  EXPECT_EQ(CallsWith(NIF_INFO).size(), 2u);
}

TEST_F(TrayTest, ALongAccountIsCutAtAWholeCharacter) {
  // 254 letters, then a character outside the BMP (two UTF-16 units) across the field's end.
  theSettings.userId = std::string(254, 'a') + "\xF0\x9F\x93\xAE";
  theSettings.server = "x";
  Verdict(true);
  const auto infos = CallsWith(NIF_INFO);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(Text(infos[0].data.szInfo), std::wstring(254, L'a'));
}

TEST_F(TrayTest, ClicksAndTheMenuComeBackToTheProgram) {
  HWND window = OurWindow();
  ASSERT_NE(window, nullptr);
  // As the shell posts them: a click, a click on the balloon.
  PostMessageW(window, kCallbackMessage, 1, WM_LBUTTONUP);
  EXPECT_TRUE(test::RunUntil([&] { return host.activations == 1; }, 5s));
  Verdict(true);
  PostMessageW(window, kCallbackMessage, 1, NIN_BALLOONUSERCLICK);
  EXPECT_TRUE(test::RunUntil([&] { return host.clicks == 1; }, 5s));

  // A real click on the icon in Wine's tray, and the menu from a right click on it.
  std::optional<Shot> shot;
  ASSERT_TRUE(test::RunUntil([&] { return (shot = ShootTray()) && IconCentre(*shot); }, 5s));
  const POINT centre = *IconCentre(*shot);
  MouseClickAt(centre, false);
  EXPECT_TRUE(test::RunUntil([&] { return host.activations == 2; }, 5s))
      << "activations " << host.activations;
  test::When([] { return OpenMenu() != nullptr; },
             [window] {
               // The first entry, chosen from the keyboard.
               PostMessageW(window, WM_KEYDOWN, VK_DOWN, 0);
               PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
             },
             5s);
  MouseClickAt(centre, true);
  EXPECT_TRUE(test::RunUntil([&] { return !host.commands.empty(); }, 8s));
  EXPECT_EQ(host.commands, std::vector<unsigned>{ID_TRAY_SETTINGS});
  EXPECT_EQ(OpenMenu(), nullptr);
}

TEST_F(TrayTest, TheIconComesBackWhenTheTaskbarIsMadeAgain) {
  HWND window = OurWindow();
  ASSERT_NE(window, nullptr);
  Verdict(true);
  // The shell forgets the icon (Explorer ended) and tells every window it is back.
  NOTIFYICONDATAW gone{};
  gone.cbSize = sizeof gone;
  gone.hWnd = window;
  gone.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  const std::size_t from = NotifyIconCalls().size();
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  const auto calls = CallsWith(NIF_ICON, from);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_TRUE(calls[0].taken);
  EXPECT_EQ(Text(calls[0].data.szTip), L"Tovik - メールがあります");
}

TEST_F(TrayTest, RemovingTheIconTakesItAwayAndEndsTheEvents) {
  HWND window = OurWindow();
  ASSERT_NE(window, nullptr);
  RemoveTrayIcon();
  ASSERT_FALSE(NotifyIconCalls().empty());
  EXPECT_EQ(NotifyIconCalls().back().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_TRUE(NotifyIconCalls().back().taken);
  EXPECT_FALSE(IsWindow(window));
  // A notification without an icon goes nowhere.
  const std::size_t from = NotifyIconCalls().size();
  ShowMailNotification("x", "y");
  EXPECT_EQ(NotifyIconCalls().size(), from);
}

}  // namespace
}  // namespace tovik::traytest

int main(int argc, char** argv) {
  tovik::test::PrepareTestDisplay();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
