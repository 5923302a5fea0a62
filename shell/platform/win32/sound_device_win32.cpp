#include "shell/platform/win32/sound_device_win32.h"

#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

namespace tovik::win32 {

bool PlayOnDevice(const void* wave) {
  if (wave == nullptr) return ::PlaySoundW(nullptr, nullptr, 0) != FALSE;
  // No default sound instead when ours cannot be played: nothing is better than another sound.
  return ::PlaySoundW(static_cast<LPCWSTR>(wave), nullptr,
                      SND_MEMORY | SND_ASYNC | SND_NODEFAULT) != FALSE;
}

}  // namespace tovik::win32
