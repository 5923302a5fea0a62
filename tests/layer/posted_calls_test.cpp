// Calls posted from another thread: they run on the window thread, in order, also inside a
// box's nested loop, and those not run when their object goes are dropped.
#include "shell/platform/posted_calls.h"

#include <atomic>
#include <thread>
#include <vector>

#include "res/resource.h"
#include "tests/layer/layer_test_support.h"

namespace tovik::testing_layer {
namespace {

TEST(PostedCallsTest, RunOnTheWindowThreadInTheOrderPosted) {
  ProbeDlg window(IDD_MAIN);
  const std::thread::id windowThread = std::this_thread::get_id();
  std::vector<int> ran;
  bool elsewhere = false;
  RunModal(window, [&](CDialog& open) {
    auto posted = std::make_shared<PostedCalls>();
    std::thread worker([&, posted] {
      for (int i = 0; i < 200; ++i) {
        posted->Post([&, i] {
          elsewhere = elsewhere || std::this_thread::get_id() != windowThread;
          ran.push_back(i);
        });
      }
    });
    worker.join();
    test::When([&] { return ran.size() == 200; }, [&, posted] { open.EndDialog(IDOK); }, kWaitLimit,
               [&, posted] { open.EndDialog(IDCANCEL); });
  });
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_FALSE(elsewhere);
}

TEST(PostedCallsTest, RunInsideABoxOpenedByAnEarlierOne) {
  ProbeDlg window(IDD_MAIN);
  std::vector<std::size_t> boxesOpenAtCall;
  RunModal(window, [&](CDialog& open) {
    auto posted = std::make_shared<PostedCalls>();
    posted->Post([&, posted] {
      boxesOpenAtCall.push_back(test::OpenMessageBoxes().size());
      std::thread([posted, &boxesOpenAtCall] {
        posted->Post([&boxesOpenAtCall] {
          boxesOpenAtCall.push_back(test::OpenMessageBoxes().size());
          test::PressMessageBoxOk();
        });
      }).join();
      open.MessageBox("first", "error");  // the second call has to come in here
    });
    test::When([&] { return boxesOpenAtCall.size() == 2 && test::OpenMessageBoxes().empty(); },
               [&, posted] { open.EndDialog(IDOK); }, kWaitLimit,
               [&, posted] {
                 while (test::PressMessageBoxOk()) {
                 }
                 open.EndDialog(IDCANCEL);
               });
  });
  EXPECT_EQ(boxesOpenAtCall, (std::vector<std::size_t>{0, 1}));
}

TEST(PostedCallsTest, CallsNotRunAreDroppedWithTheirObject) {
  ProbeDlg window(IDD_MAIN);
  std::atomic<int> ran = 0;
  bool later = false;
  RunModal(window, [&](CDialog& open) {
    {
      PostedCalls posted;
      for (int i = 0; i < 10; ++i) posted.Post([&] { ++ran; });
    }
    auto marker = std::make_shared<PostedCalls>();
    marker->Post([&] { later = true; });
    test::When([&] { return later; }, [&, marker] { open.EndDialog(IDOK); }, kWaitLimit,
               [&, marker] { open.EndDialog(IDCANCEL); });
  });
  EXPECT_TRUE(later);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tovik::testing_layer
