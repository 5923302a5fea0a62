// The bark decision over runs of checks, as the check cycle feeds it.
#include "core/mail_indicator.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tovik {
namespace {

enum class Check { mail, noMail, failed };  // failed: no verdict, the indicator is not called

struct Step {
  Check check;
  int barkOnMail;  // the setting as read at that check
  bool bark;       // expected: this check starts the bark
  bool mailAfter;  // expected mailPresent after it
};

struct CheckRun {
  std::string name;
  std::vector<Step> steps;
  friend void PrintTo(const CheckRun& run, std::ostream* out) { *out << run.name; }
};

constexpr bool kBark = true, kQuiet = false, kMail = true, kNoMail = false;

const CheckRun kRuns[] = {
    {"MailThreeTimesBarksOnce",
     {{Check::mail, 1, kBark, kMail},
      {Check::mail, 1, kQuiet, kMail},
      {Check::mail, 1, kQuiet, kMail}}},
    {"MailNoMailMailBarksTwice",
     {{Check::mail, 1, kBark, kMail},
      {Check::noMail, 1, kQuiet, kNoMail},
      {Check::mail, 1, kBark, kMail}}},
    {"FailedCheckKeepsTheState",
     {{Check::mail, 1, kBark, kMail},
      {Check::failed, 1, kQuiet, kMail},
      {Check::mail, 1, kQuiet, kMail}}},
    {"FailedCheckAfterNoMailKeepsNoMail",
     {{Check::noMail, 1, kQuiet, kNoMail},
      {Check::failed, 1, kQuiet, kNoMail},
      {Check::mail, 1, kBark, kMail}}},
    {"MailSeenWhileOffNeverBarksUntilItGoes",
     {{Check::mail, 0, kQuiet, kMail},
      {Check::mail, 1, kQuiet, kMail},
      {Check::noMail, 1, kQuiet, kNoMail},
      {Check::mail, 1, kBark, kMail}}},
    {"SwitchedOffBetweenArrivals",
     {{Check::mail, 1, kBark, kMail},
      {Check::noMail, 0, kQuiet, kNoMail},
      {Check::mail, 0, kQuiet, kMail},
      {Check::mail, 1, kQuiet, kMail}}},
    {"AnyNonZeroFlagMeansOn",
     {{Check::mail, -1, kBark, kMail},
      {Check::noMail, 2, kQuiet, kNoMail},
      {Check::mail, 7, kBark, kMail}}},
    {"NoMailNeverBarks",
     {{Check::noMail, 1, kQuiet, kNoMail}, {Check::noMail, 1, kQuiet, kNoMail}}},
};

class MailIndicatorRun : public testing::TestWithParam<CheckRun> {};

TEST_P(MailIndicatorRun, BarksOncePerArrival) {
  mailPresent = false;  // as at start
  const CheckRun& run = GetParam();
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const Step& step = run.steps[i];
    SCOPED_TRACE("check " + std::to_string(i + 1));
    bool bark = false;
    if (step.check != Check::failed) {
      bark = RecordVerdict(step.check == Check::mail, step.barkOnMail);
    }
    EXPECT_EQ(bark, step.bark);
    EXPECT_EQ(mailPresent, step.mailAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, MailIndicatorRun, testing::ValuesIn(kRuns),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovik
