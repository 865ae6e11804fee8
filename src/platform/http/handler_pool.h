// handler_pool: the threads that run request handlers (unit-private). Handlers are synchronous
// and may block (database, outside services, a slow client), so threads are started on demand
// up to a bound, and a thread with nothing to do for a while ends.
//
// At most `runners` handlers (about one per core) run at once. More would only wait for one
// another (for the processor, the database's connections, the log), and each extra sleeping
// thread puts a wake-up on the path of some request. Work beyond them waits in line, in order,
// and a thread that finishes takes the next piece at once, without sleeping. A handler that
// has run for `stall` or longer (waiting for a client, an outside service or a busy database)
// stops counting against `runners`: a watcher looks every half `stall` while work waits, so
// work queued behind blocked handlers is let in within about `stall`.
//
// Work for an idle thread goes to the one spinning for it, if any, else to the thread that went
// idle last (its cache is warm; the others stay asleep). Only one idle thread spins at a time,
// a short while before it sleeps: under load a hand-over rarely needs the kernel, and spinning
// never takes more than one core from the handlers.
// Threads: Post from any thread; the destructor runs the work already posted, then waits for
// every thread to end.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http::internal {

class HandlerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // `runners` <= 0: one per core.
  HandlerPool(int runners, int maxThreads, std::chrono::milliseconds linger,
              std::chrono::microseconds stall);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> work);

 private:
  using Hook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  // One thread. `work` and `mailbox` are filled by whoever chose it: the work first, then the
  // word set to kHanded, and the thread woken only if it sleeps on the word (a futex), so a
  // hand-over to a thread still awake takes no system call and no lock.
  static constexpr std::uint32_t kWaiting = 0, kSleeping = 1, kHanded = 2;
  struct Worker {
    std::function<void()> work;
    std::atomic<std::uint32_t> mailbox{kWaiting};
    // Under the pool's mu_: while it runs a handler, since when, and whether the watcher has
    // found it running for `stall` or longer.
    Hook busyHook;
    Clock::time_point since{};
    bool longRunning = false;
  };
  using BusyList =
      boost::intrusive::list<Worker,
                             boost::intrusive::member_hook<Worker, Hook, &Worker::busyHook>>;
  using Lock = std::unique_lock<std::mutex>;

  void run();
  // With mu_ held: true while one more handler may start.
  bool admits() const;
  // With mu_ held: hands queued work to idle or new threads while admits(); may unlock on the
  // way, and returns with mu_ held.
  void dispatch(Lock& lock);
  // Starts a thread that takes the oldest work waiting; false when none could be started.
  bool startThread(Lock& lock);
  static void hand(Worker& w, std::function<void()> work);
  void markBusy(Worker& w);
  void markDone(Worker& w);
  // The thread's next work, or an empty function when it should end. Called with mu_ held and
  // `me` not busy; returns with mu_ held and, when there is work, `me` busy.
  std::function<void()> next(Lock& lock, Worker& me);
  // Waits for a hand-over into `me`; false after `linger_` without one.
  bool waitForHandOver(Worker& me, bool spin, bool forever);
  void watch();

  const int runners_;
  const int maxThreads_;
  const std::chrono::milliseconds linger_;
  const std::chrono::microseconds stall_;

  std::mutex mu_;  // guards everything below; held only to take or leave a place in line
  std::condition_variable allEnded_;
  std::condition_variable watchCv_;
  std::deque<std::function<void()>> queue_;  // work waiting for a runner, oldest first
  std::vector<Worker*> idle_;  // sleeping idle threads, the last to go idle at the back
  Worker* spinner_ = nullptr;  // the idle thread spinning, if any
  BusyList busy_;              // threads running a handler
  int running_ = 0;            // busy threads, and threads started that have not taken work yet
  int longRunning_ = 0;        // busy threads the watcher found running for `stall` or longer
  int starting_ = 0;           // threads started that have not taken work yet
  int threads_ = 0;
  bool watching_ = false;  // the watcher looks every half `stall` (work is waiting)
  bool quit_ = false;
  std::thread watcher_;
};

}  // namespace http::internal
