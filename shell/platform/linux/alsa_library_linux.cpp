// ALSA, loaded when the player first needs it rather than at start: a notifier that never barks
// never maps it. The functions that the player calls are defined here under their own names;
// each finds ALSA's function on its first call and hands on. Without the library, opening a
// device fails, so no sound plays, as without a device.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>

namespace {

void* AlsaFunction(const char* name) {
  static void* const library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  return library != nullptr ? dlsym(library, name) : nullptr;
}

}  // namespace

// A function with a result: that of ALSA's, or fallback without the library.
#define TOVIK_ALSA(result, fallback, name, parameters, arguments)                      \
  extern "C" result name parameters {                                                  \
    static const auto real = reinterpret_cast<decltype(&::name)>(AlsaFunction(#name)); \
    return real != nullptr ? real arguments : fallback;                                \
  }

TOVIK_ALSA(int, 0, snd_lib_error_set_handler, (snd_lib_error_handler_t handler), (handler))
TOVIK_ALSA(int, -ENOENT, snd_pcm_open,
           (snd_pcm_t * *pcm, const char* name, snd_pcm_stream_t stream, int mode),
           (pcm, name, stream, mode))
TOVIK_ALSA(int, -ENODEV, snd_pcm_set_params,
           (snd_pcm_t * pcm, snd_pcm_format_t format, snd_pcm_access_t access,
            unsigned int channels, unsigned int rate, int resample, unsigned int latency),
           (pcm, format, access, channels, rate, resample, latency))
TOVIK_ALSA(int, -ENODEV, snd_pcm_drop, (snd_pcm_t * pcm), (pcm))
TOVIK_ALSA(int, -ENODEV, snd_pcm_close, (snd_pcm_t * pcm), (pcm))
TOVIK_ALSA(snd_pcm_sframes_t, -ENODEV, snd_pcm_writei,
           (snd_pcm_t * pcm, const void* buffer, snd_pcm_uframes_t size), (pcm, buffer, size))
TOVIK_ALSA(int, -ENODEV, snd_pcm_wait, (snd_pcm_t * pcm, int timeout), (pcm, timeout))
TOVIK_ALSA(snd_pcm_sframes_t, -ENODEV, snd_pcm_avail_update, (snd_pcm_t * pcm), (pcm))
TOVIK_ALSA(int, -ENODEV, snd_pcm_prepare, (snd_pcm_t * pcm), (pcm))
TOVIK_ALSA(snd_pcm_state_t, SND_PCM_STATE_DISCONNECTED, snd_pcm_state, (snd_pcm_t * pcm), (pcm))
TOVIK_ALSA(int, -ENODEV, snd_pcm_start, (snd_pcm_t * pcm), (pcm))
TOVIK_ALSA(int, -ENODEV, snd_pcm_delay, (snd_pcm_t * pcm, snd_pcm_sframes_t* delay), (pcm, delay))
TOVIK_ALSA(int, -ENODEV, snd_pcm_drain, (snd_pcm_t * pcm), (pcm))
