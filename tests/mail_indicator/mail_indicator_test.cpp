// The bark decision over runs of checks, as the check cycle feeds it.
#include "core/mail_indicator.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tovik {
namespace {

enum class Check { mail, noMail, failed };  // failed: no verdict, the indicator is not called

// What the desktop's notification is to do at a check.
enum class Note { none, show, withdraw };

struct Step {
  Check check;
  int barkOnMail;  // the setting as read at that check
  bool bark;       // expected: this check starts the bark
  Note note;       // expected: the arrival's notification shown or withdrawn
  bool mailAfter;  // expected mailPresent after it
};

struct CheckRun {
  std::string name;
  std::vector<Step> steps;
  friend void PrintTo(const CheckRun& run, std::ostream* out) { *out << run.name; }
};

constexpr bool kBark = true, kQuiet = false, kMail = true, kNoMail = false;
constexpr Note kShow = Note::show, kNone = Note::none, kWithdraw = Note::withdraw;

// The notification comes exactly when the bark would, barking on or off.
const CheckRun kRuns[] = {
    {"MailThreeTimesBarksOnce",
     {{Check::mail, 1, kBark, kShow, kMail},
      {Check::mail, 1, kQuiet, kNone, kMail},
      {Check::mail, 1, kQuiet, kNone, kMail}}},
    {"MailNoMailMailBarksTwice",
     {{Check::mail, 1, kBark, kShow, kMail},
      {Check::noMail, 1, kQuiet, kWithdraw, kNoMail},
      {Check::mail, 1, kBark, kShow, kMail}}},
    {"FailedCheckKeepsTheState",
     {{Check::mail, 1, kBark, kShow, kMail},
      {Check::failed, 1, kQuiet, kNone, kMail},
      {Check::mail, 1, kQuiet, kNone, kMail}}},
    {"FailedCheckAfterNoMailKeepsNoMail",
     {{Check::noMail, 1, kQuiet, kNone, kNoMail},
      {Check::failed, 1, kQuiet, kNone, kNoMail},
      {Check::mail, 1, kBark, kShow, kMail}}},
    {"MailSeenWhileOffNeverBarksUntilItGoes",
     {{Check::mail, 0, kQuiet, kShow, kMail},
      {Check::mail, 1, kQuiet, kNone, kMail},
      {Check::noMail, 1, kQuiet, kWithdraw, kNoMail},
      {Check::mail, 1, kBark, kShow, kMail}}},
    {"SwitchedOffBetweenArrivals",
     {{Check::mail, 1, kBark, kShow, kMail},
      {Check::noMail, 0, kQuiet, kWithdraw, kNoMail},
      {Check::mail, 0, kQuiet, kShow, kMail},
      {Check::mail, 1, kQuiet, kNone, kMail}}},
    {"AnyNonZeroFlagMeansOn",
     {{Check::mail, -1, kBark, kShow, kMail},
      {Check::noMail, 2, kQuiet, kWithdraw, kNoMail},
      {Check::mail, 7, kBark, kShow, kMail}}},
    {"NoMailNeverBarksNorWithdraws",
     {{Check::noMail, 1, kQuiet, kNone, kNoMail}, {Check::noMail, 1, kQuiet, kNone, kNoMail}}},
    {"EmptyAgainWithdrawsOnce",
     {{Check::mail, 0, kQuiet, kShow, kMail},
      {Check::failed, 0, kQuiet, kNone, kMail},
      {Check::noMail, 0, kQuiet, kWithdraw, kNoMail},
      {Check::noMail, 0, kQuiet, kNone, kNoMail}}},
};

class MailIndicatorRun : public testing::TestWithParam<CheckRun> {};

TEST_P(MailIndicatorRun, BarksAndNotifiesOncePerArrival) {
  mailPresent = false;  // as at start
  const CheckRun& run = GetParam();
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const Step& step = run.steps[i];
    SCOPED_TRACE("check " + std::to_string(i + 1));
    MailReaction reaction;
    if (step.check != Check::failed) {
      reaction = RecordVerdict(step.check == Check::mail, step.barkOnMail);
    }
    EXPECT_EQ(reaction.bark, step.bark);
    EXPECT_EQ(reaction.announce, step.note == Note::show);
    EXPECT_EQ(reaction.withdraw, step.note == Note::withdraw);
    EXPECT_EQ(mailPresent, step.mailAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, MailIndicatorRun, testing::ValuesIn(kRuns),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovik
