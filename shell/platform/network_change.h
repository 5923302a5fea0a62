// Tells of network changes (an address or a link come or gone), where the system says so: a
// connection kept open may have lost its way and is best made again at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovik {

// A burst of changes (a link coming up brings several) is told once, this long after its last.
inline constexpr std::chrono::milliseconds kNetworkChangeQuiet{500};

class NetworkChangeListener {
 public:
  virtual ~NetworkChangeListener() = default;
};

// Listens on a small thread of its own and calls changed there, once per burst. Destroying the
// listener stops it: no call runs after, and its thread has ended. Nothing (no listener) where
// the system cannot tell.
std::unique_ptr<NetworkChangeListener> ListenForNetworkChanges(std::function<void()> changed);

}  // namespace tovik
