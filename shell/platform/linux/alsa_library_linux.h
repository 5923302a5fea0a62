// ALSA, loaded when the player first needs it rather than at start: a notifier that never barks
// never maps it. Without the library no device opens, so no sound plays, as without a device.
#pragma once

#include <alsa/asoundlib.h>

#include "shell/platform/linux/loaded_library.h"

// The functions the player calls.
#define TOVIK_ALSA_FUNCTIONS(X) \
  X(snd_lib_error_set_handler)  \
  X(snd_pcm_open)               \
  X(snd_pcm_set_params)         \
  X(snd_pcm_drop)               \
  X(snd_pcm_close)              \
  X(snd_pcm_writei)             \
  X(snd_pcm_wait)               \
  X(snd_pcm_avail_update)       \
  X(snd_pcm_prepare)            \
  X(snd_pcm_state)              \
  X(snd_pcm_start)              \
  X(snd_pcm_delay)              \
  X(snd_pcm_drain)

namespace tovik {

struct Alsa {
  static constexpr char kSoname[] = "libasound.so.2";
  TOVIK_LIBRARY_TABLE(TOVIK_ALSA_FUNCTIONS)
};

}  // namespace tovik
