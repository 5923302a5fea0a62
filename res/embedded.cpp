// The built-in files, embedded at build time from the committed files in this folder.
#include "res/embedded.h"

#include <cstddef>

#include "res/resource.h"

namespace tovik {

// Defined in the sources that the build makes from the files (see embed_file.cmake).
extern const unsigned char kGotMailBmp[];
extern const std::size_t kGotMailBmpSize;
extern const unsigned char kNoMailBmp[];
extern const std::size_t kNoMailBmpSize;
extern const unsigned char kBarkWav[];
extern const std::size_t kBarkWavSize;
extern const unsigned char kMainFrameIco[];
extern const std::size_t kMainFrameIcoSize;
extern const unsigned char kMainFramePng[];
extern const std::size_t kMainFramePngSize;
extern const unsigned char kTrayGotMailIco[];
extern const std::size_t kTrayGotMailIcoSize;
extern const unsigned char kTrayNoMailIco[];
extern const std::size_t kTrayNoMailIcoSize;

namespace {

struct EmbeddedFile {
  ResourceKind kind;
  int id;
  const unsigned char* bytes;
  const std::size_t* size;  // a pointer: the sizes are not constant expressions here
};

const EmbeddedFile kEmbeddedFiles[] = {
    {ResourceKind::bitmap, IDB_GOTMAIL, kGotMailBmp, &kGotMailBmpSize},
    {ResourceKind::bitmap, IDB_NOMAIL, kNoMailBmp, &kNoMailBmpSize},
    {ResourceKind::wave, IDR_BARK, kBarkWav, &kBarkWavSize},
    {ResourceKind::icon, IDR_MAINFRAME, kMainFrameIco, &kMainFrameIcoSize},
    {ResourceKind::iconPng, IDR_MAINFRAME, kMainFramePng, &kMainFramePngSize},
    {ResourceKind::trayIcon, IDB_GOTMAIL, kTrayGotMailIco, &kTrayGotMailIcoSize},
    {ResourceKind::trayIcon, IDB_NOMAIL, kTrayNoMailIco, &kTrayNoMailIcoSize},
};

}  // namespace

std::span<const unsigned char> FindEmbeddedResource(ResourceKind kind, int id) {
  for (const EmbeddedFile& file : kEmbeddedFiles) {
    if (file.kind == kind && file.id == id) return {file.bytes, *file.size};
  }
  return {};
}

}  // namespace tovik
