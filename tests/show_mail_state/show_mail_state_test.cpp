// The indicator's effects: which picture the main window's picture control shows for a verdict,
// where it comes from, who releases it, and the bark after it. Real windows of the backend; the
// tests run inside the framework's own start, as the program does.
#include "shell/show_mail_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/framework.h"
#include "shell/platform/graphics.h"
#include "shell/platform/sound.h"
#include "shell/platform/test_access.h"
#include "tests/show_mail_state/show_mail_state_fixture.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

constexpr char kGotMail[] = "gotmail.bmp";
constexpr char kNoMail[] = "nomail.bmp";
constexpr unsigned kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00;

// Null stands for two cases: a window without the picture control, and a control that holds no
// bitmap at the moment.
Bitmap* Shown(CWnd& window) {
  CWnd* picture = window.GetDlgItem(IDC_STATUS_PICTURE);
  return picture != nullptr ? picture->GetBitmap() : nullptr;
}

// A null on either side counts as different, so two missing pictures don't pass as equal. The
// sizes are compared first, which keeps PixelAt inside both bitmaps.
bool SamePixels(const Bitmap* a, const Bitmap* b) {
  if (a == nullptr || b == nullptr || a->Width() != b->Width() || a->Height() != b->Height()) {
    return false;
  }
  for (int y = 0; y < a->Height(); ++y) {
    for (int x = 0; x < a->Width(); ++x) {
      if (a->PixelAt(x, y) != b->PixelAt(x, y)) return false;
    }
  }
  return true;
}

// Loads the built-in picture anew and compares pixels, not pointers. The loaded one is a temporary
// that lives until SamePixels has returned.
bool IsBuiltin(const Bitmap* shown, int id) {
  return SamePixels(shown, LoadBuiltinBitmap(id).get());
}

enum class Depth { rgb24, indexed8 };

// An uncompressed bottom-up BMP of pixel(x, y) (0xRRGGBB): 24 bits per pixel, or 8 with a
// palette of the colours used (at most 256).
void WriteBmp(const fs::path& path, int width, int height,
              const std::function<unsigned(int, int)>& pixel, Depth depth = Depth::rgb24) {
  // Colours enter in the order in which they are first met, row by row from the top: the quarters
  // picture gets red 0, green 1, blue 2, yellow 3. For rgb24 the palette stays empty, and the sums
  // below count on that.
  std::vector<unsigned> palette;
  if (depth == Depth::indexed8) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned rgb = pixel(x, y);
        if (std::find(palette.begin(), palette.end(), rgb) == palette.end()) palette.push_back(rgb);
      }
    }
    // A failed ASSERT returns from this function only: no file is written, but the calling test
    // goes on.
    ASSERT_LE(palette.size(), 256u);
  }
  const int bits = depth == Depth::rgb24 ? 24 : 8;
  // BMP rows are filled up to a multiple of 4 bytes. Five pixels at 24 bits are 120 bits: (120 +
  // 31) / 32 = 4, times 4 gives 16 bytes, one more than the 15 used.
  const std::uint32_t stride = ((static_cast<std::uint32_t>(width) * bits + 31) / 32) * 4;
  // The pixels follow the 14-byte file header, the 40-byte info header and the palette: at 54 for
  // rgb24, at 70 for the quarters picture with its four colours.
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size()) * 4;
  const std::uint32_t size = offset + stride * static_cast<std::uint32_t>(height);
  std::vector<unsigned char> file;
  // Low byte first, as BMP wants its numbers. The same order turns 0xRRGGBB into blue, green, red:
  // put(0xFF0000, 3) writes 00 00 FF.
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  file.push_back('B');
  file.push_back('M');
  put(size, 4);
  put(0, 4);
  put(offset, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);
  put(static_cast<std::uint32_t>(bits), 2);
  put(0, 4);  // no compression
  put(stride * static_cast<std::uint32_t>(height), 4);
  put(3780, 4);  // 96 dpi
  put(3780, 4);
  put(static_cast<std::uint32_t>(palette.size()), 4);
  put(0, 4);
  for (unsigned rgb : palette) put(rgb & 0xFFFFFFu, 4);  // blue, green, red, 0
  // The height in the header is positive, which means bottom-up: the last row has to be written
  // first, or the picture would stand on its head.
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t rowStart = file.size();
    for (int x = 0; x < width; ++x) {
      const unsigned rgb = pixel(x, y);
      if (depth == Depth::rgb24) {
        put(rgb & 0xFFFFFFu, 3);
      } else {
        const auto index = std::find(palette.begin(), palette.end(), rgb) - palette.begin();
        file.push_back(static_cast<unsigned char>(index));
      }
    }
    file.resize(rowStart + stride, 0);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Closed before the check, so that an error in writing out the buffered rest also shows in
  // good().
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

// A picture whose four quarters have their own colours, so that position and cutting show.
void WriteQuartersBmp(const fs::path& path, int width, int height, Depth depth = Depth::rgb24) {
  WriteBmp(
      path, width, height,
      [&](int x, int y) {
        // The middle pixel goes to the right and bottom: with 56 pixels, 0 to 27 are left or top
        // and 28 to 55 right or bottom.
        const bool right = x >= width / 2, bottom = y >= height / 2;
        return bottom ? (right ? kYellow : kBlue) : (right ? kGreen : kRed);
      },
      depth);
}

// Two colours at one size give files of equal length, 54 + 56 * 168 = 9462 bytes by default. The
// test of the decoding relies on this.
void WriteSolidBmp(const fs::path& path, unsigned rgb, int size = 56) {
  WriteBmp(path, size, size, [rgb](int, int) { return rgb; });
}

// What Make puts under a picture's file name. otherPicture has the same quarters as picture, but
// stored in 8 bits with a palette, so the same pixel checks fit both.
enum class Source { none, picture, otherPicture, text, empty, directory, cutShort };

struct PictureCase {
  std::string name;
  Source gotMailFile;
  Source noMailFile;
  bool mailFound;
  bool fileShown;  // false: the built-in picture of the verdict
  friend void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }
};

// fileShown is true only where the verdict's own file holds a whole picture. A file for the other
// state, or one that can't be decoded, must lead to the built-in picture.
const PictureCase kPictureCases[] = {
    {"GotMailFile", Source::picture, Source::none, true, true},
    {"NoMailFile", Source::none, Source::picture, false, true},
    {"NoFiles", Source::none, Source::none, true, false},
    {"OnlyTheOtherStatesFile", Source::none, Source::picture, true, false},
    {"OnlyTheOtherStatesFileForNoMail", Source::picture, Source::none, false, false},
    {"TextUnderThePicturesName", Source::text, Source::none, true, false},
    {"EmptyFile", Source::none, Source::empty, false, false},
    {"DirectoryUnderThePicturesName", Source::directory, Source::none, true, false},
    {"PictureCutShort", Source::cutShort, Source::none, true, false},
    {"EightBitPicture", Source::otherPicture, Source::none, true, true},
};

class PictureSource : public ShowMailStateTest, public ::testing::WithParamInterface<PictureCase> {
 protected:
  void Make(const char* name, Source source) {
    const fs::path path = dir_ / name;
    switch (source) {
      case Source::none:
        break;
      case Source::picture:
        WriteQuartersBmp(path, 56, 56);
        break;
      case Source::otherPicture:
        WriteQuartersBmp(path, 56, 56, Depth::indexed8);
        break;
      case Source::text:
        std::ofstream(path) << "this is not a picture\n";
        break;
      case Source::empty:
        std::ofstream{path};
        break;
      case Source::directory:
        fs::create_directory(path);
        break;
      case Source::cutShort: {
        WriteQuartersBmp(path, 56, 56);
        // 40 bytes end inside the info header, which runs to byte 54, so the file starts like a
        // BMP but has no pixels at all.
        fs::resize_file(path, 40);
        break;
      }
    }
  }
};

// Red at the top left and yellow at the bottom right also prove the orientation: upside down, the
// first pixel would be blue. A failed ASSERT leaves only the lambda, and WithMainWindow still
// closes the window.
TEST_P(PictureSource, FileFirstThenBuiltin) {
  const PictureCase& c = GetParam();
  Make(kGotMail, c.gotMailFile);
  Make(kNoMail, c.noMailFile);
  WithMainWindow([&](CDialog& window) {
    ShowMailState(window, c.mailFound);
    const Bitmap* shown = Shown(window);
    ASSERT_NE(shown, nullptr);
    if (c.fileShown) {
      EXPECT_EQ(shown->Width(), 56);
      EXPECT_EQ(shown->PixelAt(0, 0), kRed);
      EXPECT_EQ(shown->PixelAt(55, 55), kYellow);
    } else {
      EXPECT_TRUE(IsBuiltin(shown, c.mailFound ? IDB_GOTMAIL : IDB_NOMAIL));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Files, PictureSource, ::testing::ValuesIn(kPictureCases),
                         [](const auto& info) { return info.param.name; });

// The bare file names work because SetUp has made the test's own directory the current one. The
// steps cover a file that is there, removed, back again and overwritten.
TEST_F(ShowMailStateTest, FileIsReadAfreshAtEveryUpdate) {
  WithMainWindow([&](CDialog& window) {
    WriteSolidBmp(kGotMail, kRed);
    ShowMailState(window, true);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kRed);

    fs::remove(kGotMail);
    ShowMailState(window, true);
    EXPECT_TRUE(IsBuiltin(Shown(window), IDB_GOTMAIL));

    WriteSolidBmp(kGotMail, kGreen);
    ShowMailState(window, true);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kGreen);

    WriteSolidBmp(kGotMail, kBlue);  // changed, same state
    ShowMailState(window, true);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kBlue);
  });
}

TEST_F(ShowMailStateTest, FileIsDecodedOnceAndAgainOnlyWhenItChanges) {
  // Taken once, so that both files below can get exactly the same time. Writing a file sets its
  // time to now, hence last_write_time after each write.
  const fs::file_time_type hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  WithMainWindow([&](CDialog& window) {
    WriteSolidBmp(kGotMail, kRed);
    fs::last_write_time(kGotMail, hourAgo);
    ShowMailState(window, true);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kRed);

    // Other pixels under the same time and size: a decode would show them, the one made before
    // is shown instead.
    WriteSolidBmp(kGotMail, kGreen);
    fs::last_write_time(kGotMail, hourAgo);
    // The other verdict takes the red picture off the control first. Red after the next call
    // therefore comes from the decoded picture that was kept, not from a control left untouched.
    ShowMailState(window, false);
    ShowMailState(window, true);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kRed) << "decoded again";

    // Changed as far as the file system can tell: decoded again.
    fs::last_write_time(kGotMail, hourAgo + std::chrono::minutes(30));
    // The file has held green since the second write; its time is all that has changed since the
    // last call.
    ShowMailState(window, true);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kGreen);
  });
}

// The file is there before the window opens, so the built-in picture seen first shows that opening
// the window doesn't read it.
TEST_F(ShowMailStateTest, TemplatePictureStaysUntilTheFirstUpdate) {
  WriteSolidBmp(kNoMail, kGreen);
  WithMainWindow([&](CDialog& window) {
    EXPECT_TRUE(IsBuiltin(Shown(window), IDB_NOMAIL));
    ShowMailState(window, false);
    EXPECT_EQ(Shown(window)->PixelAt(10, 10), kGreen);
  });
}

// The window keeps its size; the picture is drawn from the window's top-left corner, a larger
// one cut at the right and bottom, a smaller one with the window's background beside it.
struct SizeCase {
  std::string name;
  int width, height;
  friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }
};

const SizeCase kSizeCases[] = {
    {"Larger", 300, 200},
    {"Smaller", 20, 12},
    {"WiderOnly", 400, 10},
};

class PictureSize : public ShowMailStateTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PictureSize, ShownAtItsOwnSizeInAWindowThatKeepsItsSize) {
  const SizeCase& c = GetParam();
  WriteQuartersBmp(dir_ / kGotMail, c.width, c.height);
  WithMainWindow([&](CDialog& window) {
    const Rect before = window.GetClientRect();
    ShowMailState(window, true);
    const Bitmap* shown = Shown(window);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->Width(), c.width);
    EXPECT_EQ(shown->Height(), c.height);
    const Rect after = window.GetClientRect();
    EXPECT_EQ(after.Width(), before.Width());
    EXPECT_EQ(after.Height(), before.Height());

    const Rect screen = window.GetClientRect();
    // The fallback has bits above the 24 of a colour, so a pixel that can't be read doesn't equal
    // any colour of the picture.
    auto onScreen = [&](int x, int y) {
      return test::PaintedPixel(&window, {x, y}).value_or(0xFFFFFFFFu);
    };
    EXPECT_EQ(onScreen(0, 0), kRed);
    const int right = screen.Width() - 1, bottom = screen.Height() - 1;
    // The last visible pixel must be the picture's pixel at the same coordinates, which shows that
    // it is cut there. A picture larger one way and smaller the other runs neither this block nor
    // the next.
    if (c.width > screen.Width() && c.height > screen.Height()) {
      EXPECT_EQ(onScreen(right, bottom), shown->PixelAt(right, bottom));
    }
    if (c.width < screen.Width() && c.height < screen.Height()) {
      // For 20 x 12 the picture's last pixel is (19, 11). Yellow there, and another colour in the
      // window's far corner, rules out stretching.
      EXPECT_EQ(onScreen(c.width - 1, c.height - 1), kYellow);
      EXPECT_NE(onScreen(right, bottom), kYellow);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Sizes, PictureSize, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ShowMailStateTest, EachUpdateReleasesThePictureOfThePreviousOne) {
  WriteSolidBmp(kGotMail, kRed);
  WithMainWindow([&](CDialog& window) {
    const std::size_t before = HeldMailPictures();
    Bitmap* fromTemplate = Shown(window);
    // No mail at 0, 3, 6 and so on, mail in between: the run has changes both ways and repeats of
    // the same verdict. After each update just one picture more than at the start may be held.
    for (int i = 0; i < 20; ++i) {
      ShowMailState(window, i % 3 != 0);
      EXPECT_EQ(HeldMailPictures(), before + 1) << "update " << i;
    }
    // The template's picture belongs to the control: it was handed back, not released.
    EXPECT_TRUE(IsBuiltin(fromTemplate, IDB_NOMAIL));
  });
}

TEST_F(ShowMailStateTest, APictureAnotherWindowStillShowsIsKept) {
  WriteSolidBmp(kGotMail, kRed);
  WithMainWindow([&](CDialog& first) {
    ShowMailState(first, true);
    const std::size_t held = HeldMailPictures();
    // The second window runs modally inside the first one's body, so the first stays open and
    // keeps showing its red picture meanwhile.
    WithMainWindow([&](CDialog& second) {
      ShowMailState(second, true);
      ShowMailState(second, false);
      // One picture more than before: the first window's is still held, and the second holds only
      // its latest.
      EXPECT_EQ(HeldMailPictures(), held + 1);
      EXPECT_EQ(Shown(first)->PixelAt(0, 0), kRed);
    });
  });
}

// The counters run on through the whole process, so they are compared with their values before the
// call. Without a control to show it, no picture may stay held.
TEST_F(ShowMailStateTest, WindowWithoutThePictureStillDecides) {
  CDialog about(IDD_ABOUTBOX);
  const unsigned barks = SoundPlaysStarted();
  const std::size_t held = HeldMailPictures();
  ShowMailState(about, true);  // never created: no controls at all
  EXPECT_TRUE(mailPresent);
  EXPECT_EQ(SoundPlaysStarted(), barks + 1);
  EXPECT_EQ(HeldMailPictures(), held);
}

TEST_F(ShowMailStateTest, PictureIsSetBeforeTheBarkStarts) {
  WriteSolidBmp(kGotMail, kRed);
  WithMainWindow([&](CDialog& window) {
    std::vector<unsigned> shownAtBark;
    // Runs as each sound starts and notes the colour on show at that moment; a bark ahead of its
    // picture would note the old one.
    SetSoundStartedHook([&] {
      const Bitmap* shown = Shown(window);
      shownAtBark.push_back(shown != nullptr ? shown->PixelAt(0, 0) : 0);
    });
    // Only the first and last calls bark: the second finds mail already present, and the fourth
    // has the bark turned off. The false before the last call makes its mail new again.
    ShowMailState(window, true);
    ShowMailState(window, true);
    ShowMailState(window, false);
    theSettings.barkOnMail = 0;
    ShowMailState(window, true);
    ShowMailState(window, false);
    theSettings.barkOnMail = 1;
    WriteSolidBmp(kGotMail, kGreen);
    ShowMailState(window, true);
    // The hook refers to locals of this lambda, so it has to go before they do.
    SetSoundStartedHook({});
    EXPECT_EQ(shownAtBark, (std::vector<unsigned>{kRed, kGreen}));
  });
}

// Starts as a failure, so a framework start that never reaches InitInstance doesn't pass for a
// successful run.
int testResult = 1;

// The framework starts the toolkit and calls InitInstance, where the tests run.
class IndicatorTestApp : public CWinApp {
 public:
  IndicatorTestApp() : CWinApp("tovik") {}
  bool InitInstance() override {
    testResult = RUN_ALL_TESTS();
    return false;
  }
};

// Built before main runs, since AfxWinMain is not handed an application object.
IndicatorTestApp testApp;

}  // namespace
}  // namespace tovik

int main(int argc, char** argv) {
  // The display has to be ready before AfxWinMain starts the toolkit. InitGoogleTest comes before
  // it too, as it takes its own flags out of argc and argv and RUN_ALL_TESTS runs inside.
  tovik::test::PrepareTestDisplay();
  ::testing::InitGoogleTest(&argc, argv);
  tovik::AfxWinMain(argc, argv);
  return tovik::testResult;
}
