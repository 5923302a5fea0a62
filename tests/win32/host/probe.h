// The host side's way to the Windows probe: runs win32_connection_probe (TOVIK_WIN32_PROBE)
// under Wine against a server of this process and reads what it wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tovik {

struct ProbeResult {
  bool ran = false;
  std::string result;  // "outcome: NAME" or "error: TEXT"
  std::string verdicts;
  std::map<std::string, int> hooks;
  long elapsedMs = -1;
  std::string tls;  // what securing the connection said
};

// Runs the probe for the server text against port, bounded: it is killed (by its PID) if it
// hangs. trustedPem: when given, the system's trust store as the probe sees it (and so Wine's
// root store) holds these certificates alone.
ProbeResult RunProbe(const std::string& server, std::uint16_t port, int connectMs, int replyMs,
                     const std::string& trustedPem = {});

}  // namespace tovik
