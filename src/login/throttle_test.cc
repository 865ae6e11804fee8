#include "login/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace {

using login::Throttle;
using std::chrono::seconds;

// A throttle on a clock the test moves by hand.
class ThrottleTest : public ::testing::Test {
 protected:
  Throttle make(std::size_t maxKeys = Throttle::kMaxKeys) { return Throttle(clock_, maxKeys); }
  void wait(seconds s) { clock_.Advance(s); }

  testsupport::FakeClock clock_;
};

TEST_F(ThrottleTest, LocksDoubleFromThirtySecondsToFifteenMinutes) {
  Throttle t = make();
  for (int i = 0; i < 4; ++i) t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 0);
  struct Step {
    seconds waitBefore;
    bool fail;
    std::int64_t retryAfter;  // after the step
  };
  const Step steps[] = {
      {seconds(0), true, 30},     // the fifth failure locks for 30 s
      {seconds(10), false, 20},   // counting down, rounded up
      {seconds(20), false, 0},    // over
      {seconds(1), true, 60},     // a failure after the lock: twice as long
      {seconds(60), true, 120},   //
      {seconds(120), true, 240},  //
      {seconds(240), true, 480},  //
      {seconds(480), true, 900},  // at most 15 minutes
      {seconds(900), true, 900},  //
  };
  for (const Step& s : steps) {
    wait(s.waitBefore);
    if (s.fail) t.Failed("a@x", "addr");
    EXPECT_EQ(t.RetryAfter("a@x", "addr"), s.retryAfter);
    EXPECT_EQ(t.RetryAfter("a@x", "elsewhere"), 0);  // only from where the guesses came
    EXPECT_EQ(t.RetryAfter("b@x", "addr"), 0);
  }
  clock_.Advance(std::chrono::milliseconds(900'500));
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 0);
}

TEST_F(ThrottleTest, CountsFailuresWithinFifteenMinutesOnly) {
  Throttle t = make();
  // Four failures, then a quiet window: they are forgotten, and four more lock nothing.
  for (int i = 0; i < 4; ++i) t.Failed("a@x", "addr");
  wait(Throttle::kWindow);
  for (int i = 0; i < 4; ++i) t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 0);
  // Failures spread over the window still add up.
  wait(seconds(14 * 60));
  t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 30);
  // The quiet window runs from the end of the lock: just short of it, the next failure locks
  // again at once, for twice as long...
  wait(Throttle::kWindow);
  t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 60);
  // ...and after a whole quiet window the count and the lock start from nothing.
  wait(seconds(60) + Throttle::kWindow);
  for (int i = 0; i < 4; ++i) t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 0);
  t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 30);
}

TEST_F(ThrottleTest, ASuccessClearsTheEmailButNotTheAddress) {
  Throttle t = make();
  for (int i = 0; i < 19; ++i) t.Failed("user" + std::to_string(i) + "@x", "addr");
  EXPECT_EQ(t.RetryAfter("user0@x", "addr"), 0);
  t.Failed("a@x", "addr");  // the twentieth from this address
  EXPECT_EQ(t.RetryAfter("fresh@x", "addr"), 30);
  EXPECT_EQ(t.RetryAfter("fresh@x", "other addr"), 0);

  for (int i = 0; i < 4; ++i) t.Failed("b@x", "b addr");
  t.Succeeded("b@x", "b addr");
  t.Failed("b@x", "b addr");
  EXPECT_EQ(t.RetryAfter("b@x", "b addr"), 0);  // one failure since the success
  t.Succeeded("fresh@x", "addr");
  EXPECT_EQ(t.RetryAfter("fresh@x", "addr"), 30);  // the address keeps its lock
}

TEST_F(ThrottleTest, AFullTableForgetsTheKeyIdleTheLongest) {
  Throttle t = make(2);
  for (int i = 0; i < 5; ++i) t.Failed("a@x", "addr");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 30);
  wait(seconds(1));
  t.Failed("b@x", "addr b");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 29);  // two keys fit
  wait(seconds(1));
  t.Failed("c@x", "addr c");
  EXPECT_EQ(t.RetryAfter("a@x", "addr"), 0);  // a third pushes out the idlest
  for (int i = 0; i < 4; ++i) t.Failed("c@x", "addr c");
  EXPECT_EQ(t.RetryAfter("c@x", "addr c"), 30);
}

// Guesses made elsewhere never keep the owner out: they lock their own address out of the
// account, and past the slow bound on the e-mail every address that has failed, never one that
// has not.
TEST_F(ThrottleTest, GuessesElsewhereNeverLockTheOwnerOut) {
  Throttle t = make();
  for (std::size_t i = 0; i < Throttle::kPairFailures; ++i) t.Failed("a@x", "guesser");
  EXPECT_EQ(t.RetryAfter("a@x", "guesser"), 30);
  EXPECT_EQ(t.RetryAfter("a@x", "owner"), 0);
  // One guess from each of many addresses: no pair and no address reaches its own rule.
  for (std::size_t i = Throttle::kPairFailures; i + 1 < Throttle::kEmailFailures; ++i) {
    t.Failed("a@x", "bot " + std::to_string(i));
  }
  EXPECT_EQ(t.RetryAfter("a@x", "bot 10"), 0);
  t.Failed("a@x", "bot last");  // the fiftieth within the hour
  EXPECT_EQ(t.RetryAfter("a@x", "bot 10"), 30);
  EXPECT_EQ(t.RetryAfter("a@x", "owner"), 0);
  t.Failed("b@x", "typo");  // an address that failed on another account is refused too
  EXPECT_EQ(t.RetryAfter("a@x", "typo"), 30);
  EXPECT_EQ(t.RetryAfter("b@x", "bot 10"), 0);  // the bound is the e-mail's alone
  // A fresh address that guesses wrong is refused from then on, and locks the e-mail longer.
  t.Failed("a@x", "owner");
  EXPECT_EQ(t.RetryAfter("a@x", "owner"), 60);
}

TEST_F(ThrottleTest, LongTextsCostNoMoreThanShortOnes) {
  // Keys are digests: a megabyte of e-mail is counted like any other, and matched exactly.
  Throttle t = make();
  const std::string huge(1 << 20, 'e');
  for (int i = 0; i < 5; ++i) t.Failed(huge, "addr");
  EXPECT_EQ(t.RetryAfter(huge, "addr"), 30);
  EXPECT_EQ(t.RetryAfter(huge.substr(1), "addr"), 0);
}

}  // namespace
