// In-process cost of one mailbox check, beside the raw-socket floor doing the same exchange:
//   against the trivial server of this folder (what our own code costs), and
//   against Dovecot on 127.0.0.1:110 when TOVIK_BENCH_USER and TOVIK_BENCH_PASSWORD name an
//   account there (run inside the server's network namespace).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/raw_pop3.h"
#include "bench/trivial_pop3_server.h"
#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/seams.h"

namespace tovik::bench {
namespace {

void RunChecks(benchmark::State& state, const Settings& settings,
               const ConnectionFactory& factory) {
  for (auto _ : state) {
    bool verdict = false;
    MailboxCheck check(factory);
    CheckOutcome outcome = RunMailboxCheck(check, settings, [&](bool found) { verdict = found; });
    if (outcome != CheckOutcome::completed) {
      state.SkipWithError(std::string(OutcomeName(outcome)).c_str());
      break;
    }
    benchmark::DoNotOptimize(verdict);
  }
}

void RunRaw(benchmark::State& state, std::uint16_t port, const std::string& user,
            const std::string& password) {
  sockaddr_in address;
  MakeAddress("127.0.0.1", port, address);
  for (auto _ : state) {
    std::string stat;
    if (!RawStatusQuery(address, user, password, stat)) {
      state.SkipWithError("raw status query failed");
      break;
    }
    benchmark::DoNotOptimize(stat);
  }
}

TrivialPop3Server& TrivialServer() {
  static TrivialPop3Server server;
  return server;
}

Settings LoopbackSettings(std::string user, std::string password) {
  Settings settings;
  settings.server = "127.0.0.1";
  settings.userId = std::move(user);
  settings.password = std::move(password);
  return settings;
}

void BM_CheckTrivialServer(benchmark::State& state) {
  std::uint16_t port = TrivialServer().Port();
  RunChecks(state, LoopbackSettings("user", "secret"),
            [port] { return MakeTcpConnectionToPort(port); });
}
BENCHMARK(BM_CheckTrivialServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawFloorTrivialServer(benchmark::State& state) {
  RunRaw(state, TrivialServer().Port(), "user", "secret");
}
BENCHMARK(BM_RawFloorTrivialServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CheckDovecot(benchmark::State& state, std::string user, std::string password) {
  RunChecks(state, LoopbackSettings(user, password), [] { return MakeTcpConnection(); });
}

void BM_RawFloorDovecot(benchmark::State& state, std::string user, std::string password) {
  RunRaw(state, kPop3Port, user, password);
}

}  // namespace
}  // namespace tovik::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* user = std::getenv("TOVIK_BENCH_USER");
  const char* password = std::getenv("TOVIK_BENCH_PASSWORD");
  if (user != nullptr && password != nullptr) {
    using namespace tovik::bench;
    benchmark::RegisterBenchmark("BM_CheckDovecot", BM_CheckDovecot, user, password)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RawFloorDovecot", BM_RawFloorDovecot, user, password)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
