// One table of scripted POP3 and IMAP servers, good and hostile, that every system's connection
// must end the same way: the Linux runner (tests/check) plays it in process, the Win32 runner
// (tests/win32/host) against the Windows probe under Wine. Each row is a test case of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_pop3_server.h"

namespace tovik::fakes {

struct HostileRow {
  const char* name;
  FakeScript script;
  FakePop3Options options;
  int replyMs;           // the reply bound; 300 marks a row that must end at it
  std::string outcome;   // the outcome's name, or "error" for a connection error
  std::string verdicts;  // one 0/1 per verdict
  std::string received;  // every byte the server got, once the client is gone
  // The settings' server text; the connection goes to the scripted server's port whatever it
  // names.
  const char* server = "127.0.0.1";
};

// The reply bound of the rows that end at it.
inline constexpr int kShortReplyMs = 300;

const std::vector<HostileRow>& HostileRows();

inline void PrintTo(const HostileRow& row, std::ostream* out) {
  *out << row.name;
}

// What one run of a row gave, as each runner sees it.
struct HostileRun {
  std::string result;                // "outcome: NAME" or "error: TEXT"
  std::string verdicts;              // one 0/1 per verdict
  std::map<std::string, int> hooks;  // begins, pumps, outside (pumps outside a wait), depth
  long elapsedMs = -1;
  std::string received;
};

// The checks every runner makes of a row's run; hooked: the run had the network-wait hooks
// installed on its thread, as the window thread has.
inline void ExpectAsTheRowSays(const HostileRow& row, const HostileRun& run, bool hooked = true) {
  if (row.outcome == "error") {
    EXPECT_TRUE(run.result.starts_with("error: ")) << run.result;
  } else {
    EXPECT_EQ(run.result, "outcome: " + row.outcome);
  }
  EXPECT_EQ(run.verdicts, row.verdicts);
  EXPECT_EQ(run.received, row.received);
  if (row.replyMs == kShortReplyMs) {
    // The bound holds: no reply within it ends the check soon after.
    EXPECT_GE(run.elapsedMs, kShortReplyMs - 10);
    EXPECT_LT(run.elapsedMs, 3000);
  }
  if (!hooked) return;
  // Every wait ran the hooks, pumped only inside a wait, and ended them all.
  EXPECT_GE(run.hooks.at("begins"), 1);
  EXPECT_EQ(run.hooks.at("outside"), 0);
  EXPECT_EQ(run.hooks.at("depth"), 0);
  // The windows were pumped while the bound ran (20 ms slices).
  if (row.replyMs == kShortReplyMs) {
    EXPECT_GE(run.hooks.at("pumps"), 5);
  }
}

}  // namespace tovik::fakes
