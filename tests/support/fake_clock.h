// fake_clock: a tasks::Clock that the test moves by hand. A wait does not sleep: it runs the
// test's action (OnWait), records the time asked and moves both clocks on by it at once; once
// the stop token has fired it is refused (false) and moves nothing. The wall clock may also be
// set anywhere, backwards included (SetWall), the monotonic one only moves on.
// Threads: any thread; mu_ guards the times and the recorded waits (the action runs outside it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/tasks/clock.h"
#include "platform/timefmt/timefmt.h"

namespace testsupport {

class FakeClock final : public tasks::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = {}) : wall_(start) {}

  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool Wait(std::chrono::milliseconds d, const std::stop_token& stop) const override {
    if (stop.stop_requested()) return false;
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      action = onWait_;
    }
    if (action) action();
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    wall_ += d;
    steady_ += d;
    return true;
  }

  // The wall time as the database and the pages write it.
  timefmt::Time WallTime() const { return timefmt::Time::FromSystem(Now()); }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void SetWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // The wall time in whole seconds since 1970, read and set.
  std::int64_t Unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  void SetUnix(std::int64_t seconds) {
    SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
  // The waits asked so far, in whole seconds, in order.
  std::vector<std::int64_t> WaitSeconds() const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> seconds;
    for (const auto d : waits_) {
      seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    return seconds;
  }
  // The waits asked so far, as asked, in order.
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void ClearWaits() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }
  // Runs `action` at the start of every wait, before it is recorded.
  void OnWait(std::function<void()> action) {
    std::lock_guard lock(mu_);
    onWait_ = std::move(action);
  }

 private:
  mutable std::mutex mu_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point steady_{};
  mutable std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> onWait_;
};

}  // namespace testsupport
