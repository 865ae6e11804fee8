// stop_signals: SIGTERM and SIGINT as a request to stop the server. The constructor blocks both
// signals in the calling thread, so make it before any other thread starts: every thread then
// inherits the mask and no signal handler ever runs. One watcher thread reads them from a
// signalfd. The first one calls the hook given to OnStop (at once, when it is given after the
// signal came); a second one ends the process at once, by that signal's own default action.
// Threads: OnStop and Requested from any thread; the hook runs on the watcher thread, under the
//   lock that OnStop takes, so once OnStop(nullptr) has returned the old hook never runs again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sys/sys.h"

namespace stopsignals {

class StopSignals {
 public:
  StopSignals();
  // Ends the watcher; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Sets the hook of the first signal (nullptr: none). It should only ask for the stop and
  // return, as a second signal is not read while it runs.
  void OnStop(std::function<void()> hook);
  // Whether a first signal has come.
  bool Requested() const { return requested_.load(); }

 private:
  void watch();
  void firstSignal();

  sys::Fd signals_;  // the signalfd of SIGTERM and SIGINT
  sys::Fd wake_;     // an eventfd: written by the destructor to end the watcher
  std::atomic<bool> requested_{false};
  std::mutex mu_;  // guards hook_; held while the hook runs
  std::function<void()> hook_;
  std::thread watcher_;  // declared last: starts once everything above is in place
};

}  // namespace stopsignals
