// Posted calls on Qt: queued calls to an object of the window thread, held back like ticks
// while a check waits on the network.
#include <QObject>

#include "shell/platform/posted_calls.h"
#include "shell/platform/qt/window_qt.h"

namespace tovik {

struct PostedCalls::Impl {
  QObject target;
};

PostedCalls::PostedCalls() : impl_(std::make_unique<Impl>()) {}

PostedCalls::~PostedCalls() = default;

void PostedCalls::Post(std::function<void()> call) {
  qtlayer::PostToLoop(&impl_->target, std::move(call));
}

}  // namespace tovik
