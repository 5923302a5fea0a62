#include "bench/trivial_pop3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tovik::bench {
namespace {

bool SendText(int fd, std::string_view text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace

TrivialPop3Server::TrivialPop3Server() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("trivial server");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TrivialPop3Server::~TrivialPop3Server() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  close(listenFd_);
}

void TrivialPop3Server::Serve() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // shut down, or a connection given up before it was taken
    Converse(fd);
    close(fd);
  }
}

void TrivialPop3Server::Converse(int fd) {
  if (!SendText(fd, "+OK ready\r\n")) return;
  char buffer[1024];
  std::size_t have = 0;
  for (;;) {
    void* lf = std::memchr(buffer, '\n', have);
    if (lf == nullptr) {
      if (have == sizeof buffer) return;
      ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      continue;
    }
    std::size_t length = static_cast<char*>(lf) - buffer + 1;
    std::string_view command(buffer, length);
    bool quit = command.starts_with("QUIT");
    if (!SendText(fd, command.starts_with("STAT") ? "+OK 0 0\r\n"
                      : quit                      ? "+OK bye\r\n"
                                                  : "+OK\r\n") ||
        quit) {
      return;
    }
    have -= length;
    std::memmove(buffer, buffer + length, have);
  }
}

}  // namespace tovik::bench
