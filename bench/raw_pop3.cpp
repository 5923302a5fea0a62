#include "bench/raw_pop3.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tovik::bench {
namespace {

class RawSession {
 public:
  explicit RawSession(int fd) : fd_(fd) {}
  ~RawSession() { close(fd_); }

  // One reply line without its line break; false when the stream ends first.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      if (void* lf = std::memchr(buffer_, '\n', have_)) {
        std::size_t len = static_cast<char*>(lf) - buffer_;
        line.assign(buffer_, len > 0 && buffer_[len - 1] == '\r' ? len - 1 : len);
        have_ -= len + 1;
        std::memmove(buffer_, buffer_ + len + 1, have_);
        return true;
      }
      if (have_ == sizeof buffer_) return false;  // no line end in 4 KB: not a POP3 reply
      ssize_t n = recv(fd_, buffer_ + have_, sizeof buffer_ - have_, 0);
      if (n <= 0) return false;
      have_ += static_cast<std::size_t>(n);
    }
  }

  bool Send(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends command (none for the greeting) and reads a reply that begins with "+".
  bool Step(const std::string& command, std::string& reply) {
    return (command.empty() || Send(command + "\r\n")) && ReadLine(reply) && !reply.empty() &&
           reply[0] == '+';
  }

 private:
  int fd_;
  char buffer_[4096];
  std::size_t have_ = 0;
};

}  // namespace

bool MakeAddress(const char* address, std::uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

bool RawStatusQuery(const sockaddr_in& address, const std::string& user,
                    const std::string& password, std::string& stat) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  RawSession session(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  std::string reply;
  return session.Step("", reply) && session.Step("USER " + user, reply) &&
         session.Step("PASS " + password, reply) && session.Step("STAT", stat) &&
         session.Send("QUIT\r\n") && session.ReadLine(reply);
}

}  // namespace tovik::bench
