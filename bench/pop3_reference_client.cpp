// The floor for a whole-process check: connects to ADDRESS:110 (a dotted IPv4 address, no name
// lookup), greeting, USER, PASS, STAT, QUIT in lock-step, prints the STAT reply. Nothing else:
// no settings file, no time-outs, no transcript.
//
//   pop3-reference-client ADDRESS USER PASSWORD
#include <cstdio>

#include "bench/raw_pop3.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS USER PASSWORD\n", argv[0]);
    return 2;
  }
  sockaddr_in address;
  if (!tovik::bench::MakeAddress(argv[1], 110, address)) {
    std::fprintf(stderr, "not a dotted IPv4 address: %s\n", argv[1]);
    return 2;
  }
  std::string stat;
  if (!tovik::bench::RawStatusQuery(address, argv[2], argv[3], stat)) {
    std::fprintf(stderr, "check failed\n");
    return 1;
  }
  std::printf("%s\n", stat.c_str());
  return 0;
}
