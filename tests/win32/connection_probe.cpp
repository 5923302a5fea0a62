// The Windows side of the hostile-server tests: one mailbox check over the Winsock connection
// against a server that the host side runs, with the bounds given, its result in a file.
//
//   win32_connection_probe OUT SERVER PORT CONNECT_MS REPLY_MS
//
// SERVER is the settings' server text ("-" for an empty one); the connection goes to PORT
// whatever it names, a name with a trailing dot looked up without it.
// OUT gets, one per line: "outcome: NAME" or "error: TEXT" (a ConnectionError), "verdicts: "
// and the verdicts as 0/1, "hooks: begins=N pumps=N outside=N depth=N" (the network-wait hooks
// as they were called), "elapsed_ms: N" (the check's time), "tls: WHAT" (what securing said).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/absolute_name.h"
#include "tests/support/seams.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s OUT SERVER PORT CONNECT_MS REPLY_MS\n", argv[0]);
    return 2;
  }
  const std::string host = argv[2];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const std::chrono::milliseconds connectTimeout(std::atoi(argv[4]));
  const std::chrono::milliseconds replyTimeout(std::atoi(argv[5]));

  int depth = 0, begins = 0, pumps = 0, outside = 0;
  tovik::SetNetworkWaitHooks(
      {[&] { ++depth, ++begins; }, [&] { depth == 1 ? ++pumps : ++outside; }, [&] { --depth; }});
  if (!tovik::AfxSocketInit()) return 3;
  tovik::Settings settings;
  settings.server = host == "-" ? std::string() : host;
  settings.userId = "u";
  settings.password = "p";

  std::string result;
  std::string verdicts;
  std::string tls;
  const auto start = std::chrono::steady_clock::now();
  {
    tovik::MailboxCheck check([&] {
      return std::make_unique<tovik::fakes::AbsoluteNameLookedUp>(
          tovik::MakeTcpConnectionToPort(port, connectTimeout, replyTimeout));
    });
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      if (direction == "TLS") tls = line;
    });
    try {
      const tovik::CheckOutcome outcome = tovik::RunMailboxCheck(
          check, settings, [&](bool mailFound) { verdicts += mailFound ? "1" : "0"; });
      result = "outcome: " + std::string(tovik::OutcomeName(outcome));
    } catch (const tovik::ConnectionError& error) {
      result = std::string("error: ") + error.what();
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << result << "\nverdicts: " << verdicts << "\nhooks: begins=" << begins << " pumps=" << pumps
      << " outside=" << outside << " depth=" << depth << "\nelapsed_ms: " << elapsed.count()
      << "\ntls: " << tls << "\n";
  return out ? 0 : 1;
}
