// The images of an icon file with several sizes, as the tray's icons are made: its directory,
// and the image that fits a size.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace tovik {

struct IconFileImage {
  int width = 0;  // as the directory gives it (an entry's 0 means 256)
  int height = 0;
  std::span<const unsigned char>
      bytes;  // the image as stored: a PNG file, or a bitmap's info header first
};

// The images listed in an icon file's directory, in its order. Nothing when the header is not
// an icon's or an image lies outside bytes.
std::optional<std::vector<IconFileImage>> IconFileImages(std::span<const unsigned char> bytes);

// The image of the file that best fits a side of size pixels: the smallest not smaller than
// size, else the largest. Nothing when the file has no image.
std::optional<IconFileImage> BestIconImage(std::span<const unsigned char> bytes, int size);

}  // namespace tovik
