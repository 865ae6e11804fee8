/*
 * Both timed waits end in WaitUntil: WaitFor turns its duration into a deadline on the monotonic
 * clock, and the shared Clock passes its Wait on to WaitFor.
 */
#include "platform/tasks/clock.h"

#include <condition_variable>
#include <mutex>

namespace tasks {
namespace {

class System final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Wait(std::chrono::milliseconds d, const std::stop_token& stop) const override {
    return WaitFor(d, stop);
  }
};

}  // namespace

bool WaitUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  // Local to the call, so concurrent waits share nothing.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop token wakes the wait: the predicate never holds.
  cv.wait_until(lock, stop, until, [] { return false; });
  // The token decides, not the clock: a stop that lands after the deadline but before this line
  // still gives false.
  return !stop.stop_requested();
}

bool WaitFor(std::chrono::milliseconds d, const std::stop_token& stop) {
  return WaitUntil(std::chrono::steady_clock::now() + d, stop);
}

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

}  // namespace tasks
