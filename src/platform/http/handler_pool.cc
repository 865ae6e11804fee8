#include "platform/http/handler_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/log/log.h"

namespace http::internal {
namespace {

// How long the spinning idle thread checks for work before it sleeps.
constexpr std::chrono::microseconds kSpinFor{30};

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int coreCount() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

std::uint32_t* address(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `value`, for `timeout` at most (none: no bound). Returns early on a
// wake-up, a signal or a change of the word: the caller looks again.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t value, const timespec* timeout) {
  ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

timespec timespecOf(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<std::time_t>(s.count()), static_cast<long>((d - s).count())};
}

}  // namespace

HandlerPool::HandlerPool(int runners, int maxThreads, std::chrono::milliseconds linger,
                         std::chrono::microseconds stall)
    : runners_(std::min(runners > 0 ? runners : coreCount(), std::max(maxThreads, 1))),
      maxThreads_(std::max(maxThreads, 1)),
      linger_(linger),
      stall_(std::max(stall, std::chrono::microseconds(2))) {
  watcher_ = std::thread([this] { watch(); });
}

HandlerPool::~HandlerPool() {
  Lock lock(mu_);
  quit_ = true;  // threads end once no work is left for them, instead of going idle
  std::vector<Worker*> idle = std::exchange(idle_, {});
  if (spinner_ != nullptr) idle.push_back(std::exchange(spinner_, nullptr));
  for (Worker* w : idle) hand(*w, nullptr);  // with no work: the thread ends
  // The work still waiting is run by the threads there are, under the same bound.
  if (!queue_.empty()) watching_ = true;
  watchCv_.notify_all();
  allEnded_.wait(lock, [this] { return threads_ == 0; });
  // Only when no thread could be started for it.
  std::deque<std::function<void()>> left = std::exchange(queue_, {});
  watchCv_.notify_all();
  lock.unlock();
  watcher_.join();
  for (auto& work : left) work();
}

void HandlerPool::Post(std::function<void()> work) {
  Lock lock(mu_);
  queue_.push_back(std::move(work));
  dispatch(lock);
  if (!queue_.empty() && !watching_) {
    watching_ = true;
    watchCv_.notify_one();
  }
}

bool HandlerPool::admits() const { return running_ - longRunning_ < runners_; }

void HandlerPool::dispatch(Lock& lock) {
  while (queue_.size() > static_cast<std::size_t>(starting_) && admits()) {
    Worker* w = std::exchange(spinner_, nullptr);
    if (w == nullptr && !idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    }
    if (w == nullptr) {
      if (threads_ >= maxThreads_) return;
      if (!startThread(lock)) return;  // the watcher tries again
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    markBusy(*w);
    lock.unlock();
    hand(*w, std::move(work));
    lock.lock();
  }
}

// The thread may take the work, run it and go on as soon as the word changes, so only the
// word's address is used after that: a wake-up that finds the thread already gone is lost
// harmlessly, as with the C library's own mutexes.
void HandlerPool::hand(Worker& w, std::function<void()> work) {
  w.work = std::move(work);
  if (w.mailbox.exchange(kHanded, std::memory_order_acq_rel) == kSleeping) futexWake(w.mailbox);
}

bool HandlerPool::startThread(Lock& lock) {
  ++running_;
  ++starting_;
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { run(); }).detach();
    lock.lock();
    return true;
  } catch (const std::system_error& e) {
    logging::Std("http: cannot start a handler thread: ", e.what());
    lock.lock();
    --running_;
    --starting_;
    --threads_;
    allEnded_.notify_all();
    return false;
  }
}

void HandlerPool::markBusy(Worker& w) {
  ++running_;
  w.since = Clock::now();
  w.longRunning = false;
  busy_.push_back(w);
}

void HandlerPool::markDone(Worker& w) {
  --running_;
  if (w.longRunning) --longRunning_;
  w.longRunning = false;
  busy_.erase(busy_.iterator_to(w));
}

void HandlerPool::run() {
  Worker me;
  Lock lock(mu_);
  --starting_;
  --running_;  // held a place for this thread until now; next() takes one again
  for (;;) {
    std::function<void()> work = next(lock, me);
    if (!work) break;
    lock.unlock();
    work();
    work = nullptr;  // what the work holds goes before the pool's lock is taken
    lock.lock();
    markDone(me);
  }
  --threads_;
  if (threads_ == 0) allEnded_.notify_all();
}

std::function<void()> HandlerPool::next(Lock& lock, Worker& me) {
  if (!queue_.empty() && admits()) {
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    markBusy(me);
    return work;
  }
  if (quit_) return {};
  me.mailbox.store(kWaiting, std::memory_order_relaxed);
  bool handed = false;
  if (spinner_ == nullptr) {
    spinner_ = &me;
    lock.unlock();
    handed = waitForHandOver(me, true, false);
    lock.lock();
    if (!handed && spinner_ == &me) {  // nobody came: it sleeps, first in line for work
      spinner_ = nullptr;
      idle_.push_back(&me);
    } else {
      handed = true;  // chosen meanwhile: the work is on its way
    }
  } else {
    idle_.push_back(&me);
  }
  if (!handed) {
    lock.unlock();
    handed = waitForHandOver(me, false, false);
    lock.lock();
    if (!handed) {
      const auto it = std::find(idle_.begin(), idle_.end(), &me);
      if (it != idle_.end()) {
        idle_.erase(it);
        return {};  // nobody chose this thread for a while: it ends
      }
    }
  }
  // Chosen: the work is on its way (or the pool is ending, with none).
  lock.unlock();
  waitForHandOver(me, false, true);
  std::function<void()> work = std::exchange(me.work, nullptr);
  lock.lock();
  return work;
}

bool HandlerPool::waitForHandOver(Worker& me, bool spin, bool forever) {
  if (spin) {
    const auto until = Clock::now() + kSpinFor;
    for (int i = 1;; ++i) {
      if (me.mailbox.load(std::memory_order_acquire) == kHanded) return true;
      if (i % 32 == 0 && Clock::now() >= until) return false;
      pause();
    }
  }
  const auto until = Clock::now() + linger_;
  for (;;) {
    std::uint32_t seen = kWaiting;
    if (!me.mailbox.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel) &&
        seen == kHanded) {
      return true;
    }
    const auto left = until - Clock::now();
    if (!forever && left <= Clock::duration::zero()) {
      // Awake again before giving up, so that a hand-over from now on needs no wake-up.
      seen = kSleeping;
      if (!me.mailbox.compare_exchange_strong(seen, kWaiting, std::memory_order_acq_rel)) {
        return true;  // handed meanwhile
      }
      return false;
    }
    const timespec bound = timespecOf(left);
    futexWait(me.mailbox, kSleeping, forever ? nullptr : &bound);
    if (me.mailbox.load(std::memory_order_acquire) == kHanded) return true;
  }
}

// While work waits, looks every half `stall` for handlers that have run that long; they no
// longer count against the bound, so the work behind them gets threads of its own.
void HandlerPool::watch() {
  Lock lock(mu_);
  for (;;) {
    if (quit_ && (queue_.empty() || threads_ == 0)) return;
    if (!watching_) {
      watchCv_.wait(lock, [this] { return watching_ || quit_; });
      continue;
    }
    watchCv_.wait_for(lock, stall_ / 2);
    const auto now = Clock::now();
    longRunning_ = 0;
    for (Worker& w : busy_) {
      w.longRunning = now - w.since >= stall_;
      if (w.longRunning) ++longRunning_;
    }
    dispatch(lock);
    if (queue_.empty()) watching_ = false;
  }
}

}  // namespace http::internal
