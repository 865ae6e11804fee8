// clock: the one wait that a stop token interrupts, and the one clock interface every unit that
// reads the time or waits is given by its constructor.
// WaitFor and WaitUntil sleep on a condition that only the stop token wakes: no thread is busy
// meanwhile, and a stop ends the wait at once.
// Clock gives the wall time (what is stored and shown, ids from the clock), the monotonic time
// (intervals and lock-outs, which a step of the wall clock must not move) and the wait between
// two steps of a task. SystemClock() is the process's; tests give one of their own
// (tests/support/fake_clock.h) that the test moves by hand.
// Threads: WaitFor and WaitUntil from any thread; SystemClock() is stateless and shared by all.
#pragma once

#include <chrono>
#include <stop_token>

namespace tasks {

// Waits `d` unless `stop` fires first (or had fired); true when the whole time went by.
bool WaitFor(std::chrono::milliseconds d, const std::stop_token& stop);
// The same, up to `until` on the monotonic clock.
bool WaitUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // The monotonic time: never steps back.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // Waits `d` of this clock unless `stop` fires first; true when the whole time went by.
  virtual bool Wait(std::chrono::milliseconds d, const std::stop_token& stop) const = 0;
};

// The system's clocks, and WaitFor.
const Clock& SystemClock();

}  // namespace tasks
