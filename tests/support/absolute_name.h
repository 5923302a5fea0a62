// A real connection for tests, except that a name with a trailing dot is looked up without it:
// the machine's hosts file knows "localhost" but not "localhost." (a DNS server knows both), and
// the dot must still reach the TLS layer as the user wrote it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/connection.h"

namespace tovik::fakes {

class AbsoluteNameLookedUp final : public Connection {
 public:
  explicit AbsoluteNameLookedUp(std::unique_ptr<Connection> inner) : inner_(std::move(inner)) {}
  bool Create() override { return inner_->Create(); }
  bool Connect(const std::string& host, std::uint16_t port) override {
    return inner_->Connect(host.ends_with('.') ? host.substr(0, host.size() - 1) : host, port);
  }
  void WriteAll(std::string_view data) override { inner_->WriteAll(data); }
  ReadStatus ReadLine(std::string& line) override { return inner_->ReadLine(line); }
  TlsResult StartTls(const std::string& serverName) override {
    return inner_->StartTls(serverName);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Connection> inner_;
};

}  // namespace tovik::fakes
