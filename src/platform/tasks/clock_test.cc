/*
 * Checks the waits and the system clock against real time: full waits last a few milliseconds at
 * most, and the hour-long ones return only because a stop cuts them short.
 */
#include "platform/tasks/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace tasks {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(Wait, EndsWhenTheTimeHasGoneByOrTheStopFires) {
  std::stop_source source;
  EXPECT_TRUE(WaitFor(milliseconds(0), source.get_token()));
  EXPECT_TRUE(WaitFor(milliseconds(5), source.get_token()));
  EXPECT_TRUE(SystemClock().Wait(milliseconds(1), source.get_token()));
  EXPECT_TRUE(WaitUntil(std::chrono::steady_clock::now(), source.get_token()));
  source.request_stop();
  // Deadline and stop both hold here, and the stop wins.
  EXPECT_FALSE(WaitFor(milliseconds(0), source.get_token()));  // had fired already
  EXPECT_FALSE(WaitFor(hours(1), source.get_token()));
  EXPECT_FALSE(SystemClock().Wait(hours(1), source.get_token()));
}

// A wait of an hour ends as soon as another thread asks the stop, and says it was cut short.
TEST(Wait, AStopFromAnotherThreadEndsItAtOnce) {
  for (const bool useClock : {false, true}) {
    SCOPED_TRACE(useClock ? "SystemClock().Wait" : "WaitFor");
    std::stop_source source;
    // Starts as true, so the check below passes only if the waiter stored false.
    bool whole = true;
    std::thread waiter([&] {
      whole = useClock ? SystemClock().Wait(hours(1), source.get_token())
                       : WaitFor(hours(1), source.get_token());
    });
    // May run before the waiter has begun to wait; the result is the same, as the token stays
    // stopped.
    source.request_stop();
    // The join must come before `whole` is read: it is a plain bool written by the other thread.
    waiter.join();
    EXPECT_FALSE(whole);
  }
}

TEST(SystemClock, ReadsTheSystemsClocks) {
  const auto wallBefore = std::chrono::system_clock::now();
  const auto steadyBefore = std::chrono::steady_clock::now();
  EXPECT_GE(SystemClock().Now(), wallBefore);
  EXPECT_GE(SystemClock().Steady(), steadyBefore);
}

}  // namespace
}  // namespace tasks
