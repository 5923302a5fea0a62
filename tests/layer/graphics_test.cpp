// Pictures: BMP files of any size and depth, built-in bitmaps and the icon, and the picture
// control that shows a bitmap at its own size.
#include "shell/platform/graphics.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "res/resource.h"
#include "tests/layer/layer_test_support.h"

namespace tovik::testing_layer {
namespace {

namespace fs = std::filesystem;

void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// An uncompressed BMP: the left half red (0xFF0000), the right half blue (0x0000FF). Depths
// of 8 bits and less use a palette of the two colours.
std::string MakeBmp(int width, int height, int bitsPerPixel) {
  const int rowBytes = ((width * bitsPerPixel + 31) / 32) * 4;
  const int paletteEntries = bitsPerPixel <= 8 ? (1 << bitsPerPixel) : 0;
  const std::uint32_t offset = 14 + 40 + paletteEntries * 4;
  std::string out = "BM";
  Put32(out, offset + rowBytes * height);
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  Put32(out, static_cast<std::uint32_t>(height));
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(bitsPerPixel));
  Put32(out, 0);  // BI_RGB
  Put32(out, static_cast<std::uint32_t>(rowBytes * height));
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, static_cast<std::uint32_t>(paletteEntries));
  Put32(out, 0);
  for (int i = 0; i < paletteEntries; ++i) Put32(out, i == 0 ? 0xFF0000 : 0x0000FF);
  for (int y = 0; y < height; ++y) {
    std::string row(static_cast<std::size_t>(rowBytes), '\0');
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      switch (bitsPerPixel) {
        case 1:
          if (right) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
          break;
        case 8:
          row[x] = right ? 1 : 0;
          break;
        default: {
          const int bytes = bitsPerPixel / 8;
          row[x * bytes + 0] = static_cast<char>(right ? 0xFF : 0x00);  // blue
          row[x * bytes + 2] = static_cast<char>(right ? 0x00 : 0xFF);  // red
        }
      }
    }
    out += row;
  }
  return out;
}

// A BMP file of the given header fields; table (masks or colours) and pixels as they are.
std::string MakeBmpOf(int width, int height, int bitsPerPixel, std::uint32_t compression,
                      const std::string& table, const std::string& pixels) {
  const auto offset = static_cast<std::uint32_t>(14 + 40 + table.size());
  std::string out = "BM";
  Put32(out, offset + static_cast<std::uint32_t>(pixels.size()));
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  Put32(out, static_cast<std::uint32_t>(height));
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(bitsPerPixel));
  Put32(out, compression);
  out.append(20, '\0');  // image size, resolution, colour counts (0: as the depth allows)
  return out + table + pixels;
}

class BitmapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("layer_bmp_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path dir;
};

TEST_F(BitmapFileTest, AnySizeAndDepth) {
  const struct {
    int width, height, bits;
  } cases[] = {{56, 56, 24}, {100, 30, 24}, {7, 3, 1}, {33, 17, 8}, {12, 200, 32}, {1, 1, 24}};
  for (const auto& c : cases) {
    const std::string path = Write("p.bmp", MakeBmp(c.width, c.height, c.bits));
    const auto bitmap = LoadBitmapFromFile(path);
    ASSERT_NE(bitmap, nullptr) << c.width << "x" << c.height << "x" << c.bits;
    EXPECT_EQ(bitmap->Width(), c.width);
    EXPECT_EQ(bitmap->Height(), c.height);
    EXPECT_EQ(bitmap->PixelAt(c.width - 1, 0), 0x0000FFu) << c.bits;
    if (c.width > 1) {
      EXPECT_EQ(bitmap->PixelAt(0, c.height - 1), 0xFF0000u) << c.bits;
    }
  }
}

// The forms the system's own readers were left to once: run-length, bit fields, top-down. The
// same reader on every system gives the same pixels, and none (the built-in picture shows) for
// a file that claims more pixels than it decodes.
TEST_F(BitmapFileTest, RunLengthBitFieldsAndTopDown) {
  std::string redBlue;
  Put32(redBlue, 0xFF0000);
  Put32(redBlue, 0x0000FF);
  // 3 x 2: the bottom row a run of two blue and the end of the row, the top row an absolute run
  // of three (padded to four bytes), then the bitmap's end.
  const std::string rle(
      "\x02\x01\x00\x00"
      "\x00\x03\x00\x01\x00\x00"
      "\x00\x01",
      12);
  const auto runs = LoadBitmapFromFile(Write("rle.bmp", MakeBmpOf(3, 2, 8, 1, redBlue, rle)));
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->PixelAt(0, 0), 0xFF0000u);
  EXPECT_EQ(runs->PixelAt(1, 0), 0x0000FFu);
  EXPECT_EQ(runs->PixelAt(1, 1), 0x0000FFu);
  EXPECT_EQ(runs->PixelAt(2, 1), 0xFF0000u) << "a pixel no run reached shows the first colour";

  // 2 x 2 top-down, 5-6-5 bit fields: red, green over blue, white.
  std::string masks;
  Put32(masks, 0xF800);
  Put32(masks, 0x07E0);
  Put32(masks, 0x001F);
  const std::string fields("\x00\xF8\xE0\x07\x1F\x00\xFF\xFF", 8);
  const auto topDown = LoadBitmapFromFile(Write("565.bmp", MakeBmpOf(2, -2, 16, 3, masks, fields)));
  ASSERT_NE(topDown, nullptr);
  EXPECT_EQ(topDown->Height(), 2);
  EXPECT_EQ(topDown->PixelAt(0, 0), 0xFF0000u);
  EXPECT_EQ(topDown->PixelAt(1, 0), 0x00FF00u);
  EXPECT_EQ(topDown->PixelAt(0, 1), 0x0000FFu);
  EXPECT_EQ(topDown->PixelAt(1, 1), 0xFFFFFFu);

  const std::string end("\x00\x01", 2);
  EXPECT_EQ(LoadBitmapFromFile(Write("huge.bmp", MakeBmpOf(100000, 100000, 8, 1, redBlue, end))),
            nullptr);
}

TEST_F(BitmapFileTest, NothingForWhatIsNoBitmap) {
  const std::string good = MakeBmp(20, 20, 24);
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing", (dir / "none.bmp").string()},
      {"text file", Write("text.bmp", "this is not a picture\n")},
      {"empty file", Write("empty.bmp", "")},
      {"cut short", Write("short.bmp", good.substr(0, 60))},
      {"cut inside its header", Write("header.bmp", good.substr(0, 40))},
      {"only the file header", Write("file-header.bmp", good.substr(0, 14))},
      {"a PNG under the name", Write("png.bmp", "\x89PNG\r\n\x1a\n0000")},
      {"a directory",
       [&] {
         fs::create_directories(dir / "dir.bmp");
         return (dir / "dir.bmp").string();
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadBitmapFromFile(c.path), nullptr) << c.what;
}

TEST_F(BitmapFileTest, RelativeNamesResolveAgainstTheWorkingDirectory) {
  Write("nomail.bmp", MakeBmp(9, 9, 24));
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const auto bitmap = LoadBitmapFromFile("./nomail.bmp");
  fs::current_path(before);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width(), 9);
}

TEST(BuiltinGraphicsTest, BitmapsAndIcon) {
  for (int id : {IDB_GOTMAIL, IDB_NOMAIL}) {
    const auto bitmap = LoadBuiltinBitmap(id);
    ASSERT_NE(bitmap, nullptr) << id;
    EXPECT_EQ(bitmap->Width(), 56);
    EXPECT_EQ(bitmap->Height(), 56);
    EXPECT_EQ(bitmap->PixelAt(0, 0), 0x99BBFFu) << "the light-blue ground";
  }
  EXPECT_EQ(LoadBuiltinBitmap(999), nullptr);
  Icon* icon = LoadAppIcon(IDR_MAINFRAME);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon, LoadAppIcon(IDR_MAINFRAME)) << "one icon for the program's life";
  EXPECT_EQ(icon->Width(), GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(icon->Height(), GetSystemMetrics(SM_CYICON));
  EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
  EXPECT_EQ(LoadAppIcon(999), nullptr);
}

TEST_F(BitmapFileTest, PictureControlShowsTheBitmapAtItsOwnSize) {
  const auto large = LoadBitmapFromFile(Write("large.bmp", MakeBmp(200, 120, 24)));
  const auto small = LoadBitmapFromFile(Write("small.bmp", MakeBmp(10, 10, 24)));
  ASSERT_TRUE(large && small);
  ProbeDlg window(IDD_MAIN);
  RunModal(window, [&](CDialog& open) {
    CWnd* picture = open.GetDlgItem(IDC_STATUS_PICTURE);
    ASSERT_NE(picture, nullptr);
    const Rect client = open.GetClientRect();
    Bitmap* fromTemplate = picture->GetBitmap();
    ASSERT_NE(fromTemplate, nullptr) << "the template's picture";
    EXPECT_EQ(fromTemplate->Width(), 56);
    EXPECT_EQ(*test::PaintedPixel(&open, {1, 1}), 0x99BBFFu);

    EXPECT_EQ(picture->SetBitmap(large.get()), fromTemplate);
    const Rect shown = test::ControlRect(picture);
    EXPECT_EQ(shown.left, 0);
    EXPECT_EQ(shown.top, 0);
    EXPECT_EQ(shown.Width(), 200);
    EXPECT_EQ(shown.Height(), 120);
    EXPECT_EQ(open.GetClientRect().Width(), client.Width()) << "the window keeps its size";
    EXPECT_EQ(open.GetClientRect().Height(), client.Height());
    EXPECT_EQ(*test::PaintedPixel(&open, {0, 0}), 0xFF0000u);

    EXPECT_EQ(picture->SetBitmap(small.get()), large.get());
    EXPECT_EQ(test::ControlRect(picture).Width(), 10);
    EXPECT_EQ(*test::PaintedPixel(&open, {9, 0}), 0x0000FFu);
    EXPECT_NE(*test::PaintedPixel(&open, {client.Width() - 1, client.Height() - 1}), 0x0000FFu)
        << "the window's ground beside a smaller picture";
    EXPECT_EQ(picture->SetBitmap(nullptr), small.get());
    open.EndDialog(IDOK);
  });
}

}  // namespace
}  // namespace tovik::testing_layer
