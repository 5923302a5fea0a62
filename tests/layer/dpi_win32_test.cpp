// Pictures and icons drawn for the window's DPI: the main window told that it moved to a
// 144-dpi monitor (WM_DPICHANGED, as the system sends it) shows its picture at 1.5 times its
// size, a picture given afterwards (a user's file) likewise, and its icons at 48 and 24 pixels;
// back at 96 dpi everything is as it was.
#include <windows.h>

#include <string_view>

#include "res/resource.h"
#include "shell/platform/graphics.h"
#include "tests/layer/layer_test_support.h"

namespace tovik::testing_layer {
namespace {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

Size ShownBitmapSize(HWND control) {
  auto* bitmap = reinterpret_cast<HBITMAP>(SendMessageW(control, STM_GETIMAGE, IMAGE_BITMAP, 0));
  BITMAP shape{};
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof shape, &shape) == 0) return {};
  return {shape.bmWidth, std::abs(shape.bmHeight)};
}

int WindowIconSize(HWND window, WPARAM which) {
  auto* icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
  BITMAP shape{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof shape, &shape);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return shape.bmWidth;
}

// The main window of this test's own thread (other tests' windows run beside it).
HWND OwnMainWindow() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM result) {
        wchar_t caption[16] = {};
        GetWindowTextW(hwnd, caption, 16);
        if (std::wstring_view(caption) != L"Tovik") return TRUE;
        *reinterpret_cast<HWND*>(result) = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

void MoveToDpi(HWND window, UINT dpi) {
  RECT frame{};
  GetWindowRect(window, &frame);
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&frame));
}

TEST(DpiTest, PicturesAndIconsFollowTheWindowsDpi) {
  Icon* icon = LoadAppIcon(IDR_MAINFRAME);
  ASSERT_NE(icon, nullptr);
  const std::unique_ptr<Bitmap> wide = LoadBuiltinBitmap(IDB_GOTMAIL);
  ASSERT_NE(wide, nullptr);
  ProbeDlg window(IDD_MAIN);
  window.onInit = [icon](ProbeDlg& open) {
    open.SetIcon(icon, true);
    open.SetIcon(icon, false);
    return true;
  };
  RunModal(window, [&](CDialog& open) {
    HWND hwnd = OwnMainWindow();
    ASSERT_NE(hwnd, nullptr);
    HWND picture = GetDlgItem(hwnd, IDC_STATUS_PICTURE);
    ASSERT_NE(picture, nullptr);
    const auto original = reinterpret_cast<HBITMAP>(SendMessageW(picture, STM_GETIMAGE, 0, 0));
    EXPECT_EQ(ShownBitmapSize(picture), (Size{56, 56})) << "a test program runs at 96 dpi";
    EXPECT_EQ(WindowIconSize(hwnd, ICON_BIG), 32);
    EXPECT_EQ(WindowIconSize(hwnd, ICON_SMALL), 16);

    MoveToDpi(hwnd, 144);
    EXPECT_EQ(ShownBitmapSize(picture), (Size{84, 84}));
    EXPECT_EQ(WindowIconSize(hwnd, ICON_BIG), 48);
    EXPECT_EQ(WindowIconSize(hwnd, ICON_SMALL), 24);
    EXPECT_EQ(*test::PaintedPixel(&open, {1, 1}), 0x99BBFFu) << "the picture's ground, scaled";
    // A picture given at 144 dpi, as a user's gotmail.bmp is at a check.
    CWnd* control = open.GetDlgItem(IDC_STATUS_PICTURE);
    Bitmap* fromTemplate = control->SetBitmap(wide.get());
    EXPECT_EQ(ShownBitmapSize(picture), (Size{84, 84}));
    EXPECT_EQ(control->GetBitmap(), wide.get()) << "the program's own bitmap, not the copy";

    MoveToDpi(hwnd, 96);
    EXPECT_EQ(ShownBitmapSize(picture), (Size{56, 56}));
    EXPECT_EQ(control->SetBitmap(fromTemplate), wide.get());
    EXPECT_EQ(reinterpret_cast<HBITMAP>(SendMessageW(picture, STM_GETIMAGE, 0, 0)), original)
        << "at 96 dpi the bitmap itself, no copy";
    EXPECT_EQ(WindowIconSize(hwnd, ICON_BIG), 32);
    EXPECT_EQ(WindowIconSize(hwnd, ICON_SMALL), 16);
    open.EndDialog(IDOK);
  });
}

}  // namespace
}  // namespace tovik::testing_layer
