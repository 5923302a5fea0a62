#include "shell/show_mail_state.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/desktop_state.h"
#include "shell/held_mail_pictures.h"
#include "shell/platform/file_stamp.h"
#include "shell/platform/graphics.h"
#include "shell/platform/sound.h"

namespace tovik {
namespace {

constexpr char kGotMailFile[] = "./gotmail.bmp";
constexpr char kNoMailFile[] = "./nomail.bmp";

void Release(Bitmap* previous) {
  if (previous == nullptr) return;
  auto& held = HeldMailPictureList();
  const auto it = std::find_if(held.begin(), held.end(),
                               [previous](const auto& bitmap) { return bitmap.get() == previous; });
  if (it != held.end()) held.erase(it);
}

// A picture file as last decoded, with the stamp of the file it came from.
struct DecodedFile {
  FileStamp stamp;
  bool trusted = false;            // the stamp can tell a later change
  std::shared_ptr<Bitmap> bitmap;  // nullptr: the file is no picture
};

// The user's picture file, decoded once and again only when the file changes (its time or its
// size): a large file would otherwise cost a decode at every check. A file written in the last
// moments may change again within the file system's timestamp grain without its stamp showing
// it, so such a file is decoded again until it is older than that.
std::shared_ptr<Bitmap> PictureFromFile(const char* path) {
  constexpr auto kStampGrain = std::chrono::seconds(2);
  static auto* decoded = new std::map<std::string, DecodedFile>;
  const std::optional<FileStamp> stamp = StampOfFile(path);
  if (!stamp) {
    decoded->erase(path);
    return nullptr;
  }
  DecodedFile& entry = (*decoded)[path];
  if (entry.trusted && entry.stamp == *stamp) return entry.bitmap;
  entry.bitmap.reset();  // the old picture is not kept beside the new one while it decodes
  entry.bitmap = LoadBitmapFromFile(path);
  entry.stamp = *stamp;
  entry.trusted = stamp->age > kStampGrain;
  return entry.bitmap;
}

}  // namespace

std::vector<std::shared_ptr<Bitmap>>& HeldMailPictureList() {
  static auto* held = new std::vector<std::shared_ptr<Bitmap>>;
  return *held;
}

void ShowMailState(CWnd& window, bool mailFound) {
  CWnd* picture = window.GetDlgItem(IDC_STATUS_PICTURE);
  std::shared_ptr<Bitmap> bitmap = PictureFromFile(mailFound ? kGotMailFile : kNoMailFile);
  if (!bitmap) bitmap = LoadBuiltinBitmap(mailFound ? IDB_GOTMAIL : IDB_NOMAIL);
  if (picture != nullptr && bitmap != nullptr) {
    Bitmap* shown = bitmap.get();
    HeldMailPictureList().push_back(std::move(bitmap));
    Release(picture->SetBitmap(shown));
  }
  const MailReaction reaction = RecordVerdict(mailFound, theSettings.barkOnMail);
  if (reaction.bark) PlaySoundResource(IDR_BARK);
  ShowDesktopMailState(mailFound, reaction);
}

}  // namespace tovik
