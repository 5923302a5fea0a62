// Calls handed to the window thread by other threads (a worker's results): they run there as
// posted calls, when a message loop runs (the main window's, or a box's or dialog's nested one),
// in the order posted.
#pragma once

#include <functional>
#include <memory>

namespace tovik {

class PostedCalls {
 public:
  // Made on the window thread.
  PostedCalls();
  // On the window thread; calls not run by then are dropped.
  ~PostedCalls();
  PostedCalls(const PostedCalls&) = delete;
  PostedCalls& operator=(const PostedCalls&) = delete;

  // From any thread while this object lives.
  void Post(std::function<void()> call);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik
