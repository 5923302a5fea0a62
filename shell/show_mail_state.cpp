#include "shell/show_mail_state.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/graphics.h"
#include "shell/platform/sound.h"

namespace tovik {
namespace {

constexpr char kGotMailFile[] = "./gotmail.bmp";
constexpr char kNoMailFile[] = "./nomail.bmp";

// The pictures this indicator loaded that a control may still be showing. A picture is released
// when the control hands it back on the next update; the picture a control got from its
// template is never in here, it belongs to the control. Never destroyed: a window may still
// show one of these while statics go away at exit.
std::vector<std::unique_ptr<Bitmap>>& HeldPictures() {
  static auto* held = new std::vector<std::unique_ptr<Bitmap>>;
  return *held;
}

void Release(Bitmap* previous) {
  if (previous == nullptr) return;
  auto& held = HeldPictures();
  const auto it = std::find_if(held.begin(), held.end(),
                               [previous](const auto& bitmap) { return bitmap.get() == previous; });
  if (it != held.end()) held.erase(it);
}

}  // namespace

void ShowMailState(CWnd& window, bool mailFound) {
  CWnd* picture = window.GetDlgItem(IDC_STATUS_PICTURE);
  std::unique_ptr<Bitmap> bitmap = LoadBitmapFromFile(mailFound ? kGotMailFile : kNoMailFile);
  if (!bitmap) bitmap = LoadBuiltinBitmap(mailFound ? IDB_GOTMAIL : IDB_NOMAIL);
  if (picture != nullptr && bitmap != nullptr) {
    Bitmap* shown = bitmap.get();
    HeldPictures().push_back(std::move(bitmap));
    Release(picture->SetBitmap(shown));
  }
  if (RecordVerdict(mailFound, theSettings.barkOnMail)) PlaySoundResource(IDR_BARK);
}

std::size_t HeldMailPictures() {
  return HeldPictures().size();
}

}  // namespace tovik
