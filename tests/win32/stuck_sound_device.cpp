// In place of the sound service's device call: a system that takes every sound and never comes
// back from a stop, as a system whose playing thread never lets go.
#include <windows.h>

#include "shell/platform/win32/sound_device_win32.h"

bool tovik::win32::PlayOnDevice(const void* wave) {
  if (wave == nullptr) ::Sleep(INFINITE);
  return true;
}
