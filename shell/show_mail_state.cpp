#include "shell/show_mail_state.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/held_mail_pictures.h"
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

}  // namespace

std::vector<std::unique_ptr<Bitmap>>& HeldMailPictureList() {
  static auto* held = new std::vector<std::unique_ptr<Bitmap>>;
  return *held;
}

void ShowMailState(CWnd& window, bool mailFound) {
  CWnd* picture = window.GetDlgItem(IDC_STATUS_PICTURE);
  std::unique_ptr<Bitmap> bitmap = LoadBitmapFromFile(mailFound ? kGotMailFile : kNoMailFile);
  if (!bitmap) bitmap = LoadBuiltinBitmap(mailFound ? IDB_GOTMAIL : IDB_NOMAIL);
  if (picture != nullptr && bitmap != nullptr) {
    Bitmap* shown = bitmap.get();
    HeldMailPictureList().push_back(std::move(bitmap));
    Release(picture->SetBitmap(shown));
  }
  if (RecordVerdict(mailFound, theSettings.barkOnMail)) PlaySoundResource(IDR_BARK);
}

}  // namespace tovik
