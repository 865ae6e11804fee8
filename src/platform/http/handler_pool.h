// handler_pool: the threads that run request handlers (unit-private). Handlers are synchronous
// and may block (database, outside services), so the pool grows on demand up to its bound and
// a thread with nothing to do for a while ends. Work beyond the bound waits in order.
// Threads: Post from any thread; the destructor waits for the work already posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace http::internal {

class HandlerPool {
 public:
  HandlerPool(int maxThreads, std::chrono::milliseconds linger);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> work);

 private:
  void run();
  // Takes the next piece of work, waiting up to linger_; false when the thread should end.
  bool take(std::function<void()>& work);

  const int maxThreads_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;  // guards everything below
  std::condition_variable workReady_;
  std::condition_variable allEnded_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
  bool quit_ = false;
};

}  // namespace http::internal
