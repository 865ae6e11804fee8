#include "platform/http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <vector>

namespace http::internal {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A stall no test reaches: every handler counts against the bound for as long as it runs.
constexpr auto kNever = std::chrono::duration_cast<microseconds>(hours(1));

TEST(HandlerPool, OneRunnerRunsTheWorkOneAtATimeInTheOrderPosted) {
  std::mutex mu;
  std::vector<int> order;
  int running = 0, mostAtOnce = 0;
  {
    HandlerPool pool(1, 64, milliseconds(50), kNever);
    for (int i = 0; i < 200; ++i) {
      pool.Post([&, i] {
        {
          std::lock_guard lock(mu);
          mostAtOnce = std::max(mostAtOnce, ++running);
          order.push_back(i);
        }
        std::lock_guard lock(mu);
        --running;
      });
    }
  }  // the destructor runs what was posted
  ASSERT_EQ(order.size(), 200U);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(mostAtOnce, 1);
}

TEST(HandlerPool, NoMoreRunAtOnceThanTheRunnersWhileNoneStalls) {
  constexpr int kRunners = 3;
  std::atomic<int> running{0}, mostAtOnce{0}, done{0};
  {
    HandlerPool pool(kRunners, 64, milliseconds(50), kNever);
    for (int i = 0; i < 300; ++i) {
      pool.Post([&] {
        const int now = ++running;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 300);
  EXPECT_LE(mostAtOnce.load(), kRunners);
}

// Handlers that block (on a client, a service) must not hold up the work behind them: here
// every one of them waits until all have started, which only happens when the pool lets work
// in beyond its runners once they have stalled.
TEST(HandlerPool, WorkBehindBlockedHandlersStillRuns) {
  constexpr int kBlocked = 12;
  std::latch allStarted(kBlocked);
  std::atomic<int> done{0};
  {
    HandlerPool pool(2, 64, milliseconds(50), microseconds(500));
    for (int i = 0; i < kBlocked; ++i) {
      pool.Post([&] {
        allStarted.arrive_and_wait();
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), kBlocked);
}

TEST(HandlerPool, WorkPostedFromManyThreadsAllRuns) {
  constexpr int kPosters = 8, kEach = 500;
  std::atomic<int> done{0};
  {
    HandlerPool pool(0, 16, milliseconds(1), microseconds(200));
    std::vector<std::thread> posters;
    posters.reserve(kPosters);
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) pool.Post([&] { ++done; });
      });
    }
    for (auto& t : posters) t.join();
  }
  EXPECT_EQ(done.load(), kPosters * kEach);
}

// A hand-over reaches a thread however it waits for one: spinning, asleep, giving up just as
// the work comes (pauses about the linger), or gone after its linger and replaced.
TEST(HandlerPool, WorkReachesThreadsAwakeAsleepOrGone) {
  constexpr auto kLinger = milliseconds(5);
  std::atomic<int> done{0};
  int posted = 0;
  HandlerPool pool(2, 4, kLinger, kNever);
  for (const auto pause : {microseconds(0), microseconds(100), microseconds(2000),
                           microseconds(4900), microseconds(5100), microseconds(20000)}) {
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 3; ++i, ++posted) pool.Post([&] { ++done; });
      // Only a lost hand-over ever waits this long.
      const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (done.load() < posted && std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(microseconds(50));
      }
      ASSERT_EQ(done.load(), posted) << "pause " << pause.count() << " us, round " << round;
      std::this_thread::sleep_for(pause);
    }
  }
}

}  // namespace
}  // namespace http::internal
