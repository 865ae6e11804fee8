#include "platform/http/handler_pool.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/log/log.h"

namespace http::internal {
namespace {

// About 20 microseconds of checking before a thread sleeps.
constexpr int kSpins = 2000;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

HandlerPool::HandlerPool(int maxThreads, std::chrono::milliseconds linger)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), linger_(linger) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(mu_);
  quit_ = true;
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->ready = true;  // with no work: the thread ends
    w->cv.notify_one();
  }
  idle_.clear();
  allEnded_.wait(lock, [this] { return threads_ == 0; });
}

void HandlerPool::Post(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    lock.unlock();
    std::lock_guard wl(w->mu);
    w->work = std::move(work);
    w->ready = true;
    w->cv.notify_one();
    return;
  }
  queue_.push_back(std::move(work));
  if (threads_ >= maxThreads_) return;
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    // The work stays queued for the threads there are; a later Post tries again.
    logging::Std("http: cannot start a handler thread: ", e.what());
    lock.lock();
    --threads_;
    allEnded_.notify_all();
  }
}

bool HandlerPool::waitForHandOver(Worker& me, bool forever) {
  for (int i = 0; i < kSpins && !me.ready.load(std::memory_order_acquire); ++i) pause();
  std::unique_lock wl(me.mu);
  if (forever) {
    me.cv.wait(wl, [&] { return me.ready.load(); });
    return true;
  }
  return me.cv.wait_for(wl, linger_, [&] { return me.ready.load(); });
}

bool HandlerPool::next(Worker& me, std::function<void()>& work) {
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      work = std::move(queue_.front());
      queue_.pop_front();
      return true;
    }
    if (quit_) return false;
    me.ready = false;
    idle_.push_back(&me);
  }
  if (!waitForHandOver(me, false)) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (*it != &me) continue;
      idle_.erase(it);
      return false;  // nobody chose this thread meanwhile: it ends
    }
  }
  // Chosen: the work is on its way (or the pool is ending, with none).
  waitForHandOver(me, true);
  std::lock_guard wl(me.mu);
  work = std::move(me.work);
  me.work = nullptr;
  return static_cast<bool>(work);
}

void HandlerPool::run() {
  Worker me;
  std::function<void()> work;
  while (next(me, work)) {
    work();
    work = nullptr;
  }
  std::lock_guard lock(mu_);
  --threads_;
  if (threads_ == 0) allEnded_.notify_all();
}

}  // namespace http::internal
