#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "shell/platform/linux/file_descriptor.h"
#include "shell/platform/network_change.h"

namespace tovik {

namespace {

using Clock = std::chrono::steady_clock;

// A burst that never falls quiet is still told at least this often.
constexpr auto kLongestBurst = std::chrono::seconds(2);
// Each poll is bounded, so a lost stop signal cannot hold the thread for ever.
constexpr auto kPollSlice = std::chrono::seconds(1);

bool IsChange(std::uint16_t type) {
  return type == RTM_NEWADDR || type == RTM_DELADDR || type == RTM_NEWLINK || type == RTM_DELLINK;
}

class NetlinkListener final : public NetworkChangeListener {
 public:
  // Takes both descriptors.
  NetlinkListener(int socket, int stop, std::function<void()> changed)
      : socket_(socket), stop_(stop), changed_(std::move(changed)) {
    thread_ = std::thread([this] { Listen(); });
  }
  ~NetlinkListener() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Listen() {
    bool pending = false;  // a burst has begun and is not told yet
    Clock::time_point first, last;
    for (;;) {
      auto timeout = std::chrono::milliseconds(kPollSlice);
      if (pending) {
        const auto due = std::min(last + kNetworkChangeQuiet, first + kLongestBurst);
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
        if (timeout.count() == 0) {
          pending = false;
          changed_();
          continue;
        }
      }
      std::array<pollfd, 2> fds{{{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (ready <= 0 || fds[0].revents == 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(fds[0].revents & POLLIN)) return;
      if (ReadChanges()) {
        last = Clock::now();
        if (!pending) first = last;
        pending = true;
      }
    }
  }

  // Reads what is waiting (one datagram, its size bounded); whether it told of a change.
  bool ReadChanges() {
    std::array<char, 16384> buffer;
    sockaddr_nl from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
    // Messages were lost while the queue was full: something changed.
    if (got < 0) return errno == ENOBUFS;
    // Only the kernel speaks for the system; any other process could send here.
    if (fromSize != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return false;
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) return false;
      if (IsChange(header.nlmsg_type)) return true;
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
  }

  FileDescriptor socket_;
  FileDescriptor stop_;
  std::function<void()> changed_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkChangeListener> ListenForNetworkChanges(std::function<void()> changed) {
  const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (socket < 0 || stop < 0 ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (socket >= 0) ::close(socket);
    if (stop >= 0) ::close(stop);
    return nullptr;
  }
  return std::make_unique<NetlinkListener>(socket, stop, std::move(changed));
}

}  // namespace tovik
