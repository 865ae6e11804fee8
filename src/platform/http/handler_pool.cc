#include "platform/http/handler_pool.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/log/log.h"

namespace http::internal {

HandlerPool::HandlerPool(int maxThreads, std::chrono::milliseconds linger)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), linger_(linger) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(mu_);
  quit_ = true;
  workReady_.notify_all();
  allEnded_.wait(lock, [this] { return threads_ == 0; });
}

void HandlerPool::Post(std::function<void()> work) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(work));
  if (idle_ >= static_cast<int>(queue_.size()) || threads_ >= maxThreads_) {
    workReady_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    // The work stays queued for the threads there are; the next Post tries to add one again.
    logging::Std("http: cannot start a handler thread: ", e.what());
    std::lock_guard relock(mu_);
    --threads_;
    allEnded_.notify_all();
  }
}

bool HandlerPool::take(std::function<void()>& work) {
  std::unique_lock lock(mu_);
  ++idle_;
  workReady_.wait_for(lock, linger_, [this] { return !queue_.empty() || quit_; });
  --idle_;
  if (!queue_.empty()) {
    work = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  --threads_;
  if (threads_ == 0) allEnded_.notify_all();
  return false;
}

void HandlerPool::run() {
  std::function<void()> work;
  while (take(work)) {
    work();
    work = nullptr;
  }
}

}  // namespace http::internal
