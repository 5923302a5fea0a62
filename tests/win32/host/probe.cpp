#include "tests/win32/host/probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "shell/platform/sockets.h"
#include "tests/support/net_namespace.h"

namespace tovik {

// The host side never connects itself: the client is the Windows program.
std::unique_ptr<Connection> MakeTcpConnectionToPort(std::uint16_t, std::chrono::milliseconds,
                                                    std::chrono::milliseconds) {
  return nullptr;
}

using namespace std::chrono_literals;

ProbeResult RunProbe(const std::string& host, std::uint16_t port, int connectMs, int replyMs,
                     const std::string& trustedPem) {
  ProbeResult probe;
  const char* exe = std::getenv("TOVIK_WIN32_PROBE");
  if (exe == nullptr) return probe;
  char dir[] = "/tmp/tovik-probe-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return probe;
  const std::string out = std::string(dir) + "/out.txt";
  const std::string port_text = std::to_string(port);
  const std::string connect_text = std::to_string(connectMs);
  const std::string reply_text = std::to_string(replyMs);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Wine's output goes to a file, not to a pipe of ours.
    const std::string log = std::string(dir) + "/wine.log";
    if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(126);
    if (std::freopen(log.c_str(), "a", stderr) == nullptr) ::_exit(126);
    // Wine's root store is the system's trust store, read by the Windows program itself: in
    // a mount namespace of the probe's own, that store is the test CA alone.
    std::string error;
    if (!trustedPem.empty() &&
        !fakes::UsePrivateEtcFile("/etc/ssl/certs/ca-certificates.crt", trustedPem, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      ::_exit(125);
    }
    const std::string outArg = "Z:" + out;
    ::execlp("wine", "wine", exe, outArg.c_str(), host.c_str(), port_text.c_str(),
             connect_text.c_str(), reply_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("outcome: ") || line.starts_with("error: ")) {
      probe.result = line;
      probe.ran = true;
    } else if (line.starts_with("verdicts: ")) {
      probe.verdicts = line.substr(10);
    } else if (line.starts_with("hooks: ")) {
      std::istringstream words(line.substr(7));
      std::string word;
      while (words >> word) {
        const auto equals = word.find('=');
        probe.hooks[word.substr(0, equals)] = std::atoi(word.c_str() + equals + 1);
      }
    } else if (line.starts_with("elapsed_ms: ")) {
      probe.elapsedMs = std::atol(line.c_str() + 12);
    } else if (line.starts_with("tls: ")) {
      probe.tls = line.substr(5);
    }
  }
  std::remove(out.c_str());
  std::remove((std::string(dir) + "/wine.log").c_str());
  ::rmdir(dir);
  return probe;
}

}  // namespace tovik
