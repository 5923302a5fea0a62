// The one call that hands a wave to the system's sound player, kept in a file of its own.
#pragma once

namespace tovik::win32 {

// Plays the RIFF WAVE image at wave asynchronously with PlaySoundW (SND_MEMORY | SND_ASYNC),
// or stops the sound playing when wave is null. The image must stay valid until the sound has
// been stopped or replaced. True when the system took it.
bool PlayOnDevice(const void* wave);

}  // namespace tovik::win32
