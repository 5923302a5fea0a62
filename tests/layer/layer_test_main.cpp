// The layer's tests run inside the framework's own start, as the program does: AfxWinMain makes
// the toolkit and calls the application's InitInstance, which runs them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/layer/layer_test_support.h"

namespace tovik::testing_layer {

const MessageMap& ProbeDlg::ThisMessageMap() {
  static const MessageMap map{&CDialog::ThisMessageMap(),
                              {
                                  OnWmSysCommand(&ProbeDlg::OnSysCommand),
                                  OnWmTimer(&ProbeDlg::OnTimer),
                                  OnWmRButtonDown(&ProbeDlg::OnRButtonDown),
                                  OnWmLButtonDblClk(&ProbeDlg::OnLButtonDblClk),
                                  OnWmShowWindow(&ProbeDlg::OnShowWindow),
                              }};
  return map;
}
const MessageMap& ProbeDlg::GetMessageMap() const {
  return ThisMessageMap();
}

int RunModal(CDialog& dialog, std::function<void(CDialog&)> whileOpen,
             std::chrono::milliseconds limit) {
  auto running = std::make_shared<bool>(true);
  test::When(
      [&dialog, running] {
        return *running && CDialog::TopModal() == &dialog && dialog.IsWindowVisible();
      },
      [&dialog, running, whileOpen] {
        if (*running) whileOpen(dialog);
      },
      limit,
      [&dialog, running] {
        if (!*running) return;
        ADD_FAILURE() << "the dialog never came up";
        dialog.EndDialog(-2);
      });
  test::After(limit * 2, [&dialog, running] {
    if (!*running) return;
    ADD_FAILURE() << "the modal run did not end";
    dialog.EndDialog(-3);
  });
  const int result = dialog.DoModal();
  *running = false;
  return result;
}

namespace {

int testResult = 1;
bool exitInstanceRan = false;

// Made with no name, so the framework's caption is the executable's name.
class LayerTestApp : public CWinApp {
 public:
  bool InitInstance() override {
    testResult = RUN_ALL_TESTS();
    return false;
  }
  int ExitInstance() override {
    exitInstanceRan = true;
    return CWinApp::ExitInstance();
  }
};

LayerTestApp testApp;

}  // namespace
}  // namespace tovik::testing_layer

int main(int argc, char** argv) {
  tovik::test::PrepareTestDisplay();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = tovik::AfxWinMain(argc, argv);
  if (status != 0 || !tovik::testing_layer::exitInstanceRan) return 2;
  return tovik::testing_layer::testResult;
}
