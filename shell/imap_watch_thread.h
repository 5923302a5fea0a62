// The IMAP watch on a thread of its own, with its own connection: its verdicts and failures
// reach the window thread as posted calls, and only there are they shown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/mailbox_check.h"
#include "core/settings.h"
#include "shell/platform/network_change.h"
#include "shell/platform/posted_calls.h"

namespace tovik {

// Whether the server text names an IMAP server (imaps://, imap://).
bool IsImapServer(const Settings& settings);

class ImapWatchThread {
 public:
  // Run on the window thread, each as a posted call.
  struct Handlers {
    std::function<void(bool mailFound)> verdict;
    std::function<void(CheckOutcome)> failure;
    std::function<void(const std::string& what)> connectionError;
  };

  // Made on the window thread: starts watching with a copy of settings.
  ImapWatchThread(const Settings& settings, Handlers handlers);
  // Stops the watch: its connection is closed at once, and the thread has ended (2 s at most)
  // when this returns. No handler runs after it. Safe to call more than once.
  void Stop();
  ~ImapWatchThread();
  ImapWatchThread(const ImapWatchThread&) = delete;
  ImapWatchThread& operator=(const ImapWatchThread&) = delete;

  class Environment;

 private:
  Handlers handlers_;
  PostedCalls posted_;
  std::shared_ptr<Environment> environment_;
  std::thread thread_;
  std::unique_ptr<NetworkChangeListener> networkChanges_;
};

}  // namespace tovik
