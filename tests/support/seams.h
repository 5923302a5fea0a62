// For tests only: what tests change or look at inside the program. None of this is in the
// shipped programs: each function is defined in tests/support/seams/, and where the program
// has a function of the same name (CheckPeriodFloorMs, LoadResourceString, the sound service's
// NoteSoundStarted) the program's is alone in its file, and the test's, linked as an object
// file, takes its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/connection.h"

namespace tovik {

// ---- every backend ----

// Lowers (or restores) the floor of CheckPeriodMs so tests of the running program need not wait
// a minute per check.
void SetCheckPeriodFloorForTests(std::uint32_t floorMs);

// Replaces a string of the table (nothing: absent) until cleared.
void OverrideResourceString(int id, std::optional<std::string> text);
void ClearResourceStringOverrides();

// How many pictures the mail indicator has loaded and not yet released.
std::size_t HeldMailPictures();

// ---- the OS services: seams/*_<os>.cpp (linux; win32 once written) ----

// How many plays were started, and stops any playing sound and waits for the player.
unsigned SoundPlaysStarted();
void StopSoundAndWait();
// Waits, for at most timeoutMs, until the player has played (or given up on) every sound it
// was given. True when it has.
bool WaitForSoundDone(unsigned timeoutMs);
// Called on the caller's thread each time a play is started (empty: none).
void SetSoundStartedHook(std::function<void()> hook);

// A real TCP connection that connects to port, whatever port it is asked for: lets tests put a
// scripted server on an ephemeral port in place of port 110.
std::unique_ptr<Connection> MakeTcpConnectionToPort(
    std::uint16_t port, std::chrono::milliseconds connectTimeout = kConnectTimeout,
    std::chrono::milliseconds replyTimeout = kReplyTimeout);

// A server on 127.0.0.1 that takes connections and never says a word; Port() is 0 when it
// could not listen.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  std::intptr_t socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovik
