// host_pace: when one outside host (TMDB's API, its image service) may be asked next, shared by
// every scan, lookup and poster fetch of the process. A 429 pauses the host for its Retry-After
// (capped by the caller); a run of kFailuresBeforePause exchanges in a row that time out or
// cannot connect pauses it for kFailurePause. While the host is paused nothing is sent to it:
// a caller asks Remaining() and gives up (or waits, when that is short) instead.
// Threads: any number of threads may use one HostPace at once; mu_ guards its state and is held
//   only to read or change it, never across an exchange or a wait.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace library {

class HostPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailuresBeforePause = 3;
  static constexpr std::chrono::milliseconds kFailurePause{30000};

  // How long the host stays paused from now; zero when it may be asked.
  std::chrono::milliseconds Remaining() const {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (until_ <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
  }
  // The host asked to slow down: nobody asks it for `wait`.
  void SlowDown(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    until_ = std::max(until_, Clock::now() + wait);
  }
  // An exchange failed on the way (a time limit, no connection).
  void Failed() {
    std::lock_guard lock(mu_);
    if (++failures_ < kFailuresBeforePause) return;
    failures_ = 0;
    until_ = std::max(until_, Clock::now() + kFailurePause);
  }
  // The host answered (whatever its status): the run of failures is over.
  void Answered() {
    std::lock_guard lock(mu_);
    failures_ = 0;
  }

 private:
  mutable std::mutex mu_;  // guards until_ and failures_
  Clock::time_point until_{};
  int failures_ = 0;  // exchanges failed in a row
};

}  // namespace library
