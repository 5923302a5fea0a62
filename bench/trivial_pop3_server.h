// The cheapest POP3 server that answers a status query: one thread, one connection at a time,
// "+OK" to everything, "+OK 0 0" to STAT. It runs on 127.0.0.1 on a port of its own so that
// the in-process benchmarks measure the client, not the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tovik::bench {

class TrivialPop3Server {
 public:
  TrivialPop3Server();  // listening when it returns; aborts when it cannot listen
  ~TrivialPop3Server();
  TrivialPop3Server(const TrivialPop3Server&) = delete;
  TrivialPop3Server& operator=(const TrivialPop3Server&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  void Serve();
  void Converse(int fd);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tovik::bench
