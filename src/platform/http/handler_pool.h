// handler_pool: the threads that run request handlers (unit-private). Handlers are synchronous
// and may block (database, outside services), so the pool grows on demand up to its bound and
// a thread with nothing to do for a while ends. Work beyond the bound waits in order.
// Work goes straight to the thread that went idle last (its cache is warm; the others stay
// asleep), which spins a moment before it sleeps, so under load a hand-over rarely needs the
// kernel.
// Threads: Post from any thread; the destructor waits for the work already posted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace http::internal {

class HandlerPool {
 public:
  HandlerPool(int maxThreads, std::chrono::milliseconds linger);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> work);

 private:
  // One thread's mailbox: Post fills `work` and sets `ready` under `mu`.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> work;
    std::atomic<bool> ready{false};
  };

  void run();
  // Waits for the next piece of work; false when the thread should end.
  bool next(Worker& me, std::function<void()>& work);
  // Waits in `me` for a hand-over; false after `linger_` without one.
  bool waitForHandOver(Worker& me, bool forever);

  const int maxThreads_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;  // guards everything below; held only to take or leave a place in line
  std::condition_variable allEnded_;
  std::deque<std::function<void()>> queue_;  // work no thread was free for
  std::vector<Worker*> idle_;                 // the last to go idle at the back
  int threads_ = 0;
  bool quit_ = false;
};

}  // namespace http::internal
