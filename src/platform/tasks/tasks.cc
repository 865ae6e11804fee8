#include "platform/tasks/tasks.h"

#include <utility>

namespace tasks {

Tasks::~Tasks() {
  stop_.request_stop();
  // A task that is ending may still start another (a job's start task its status task), so the set
  // is taken until it stays empty; once stopping, Start runs nothing new.
  while (true) {
    std::list<Task> joining;
    {
      std::lock_guard lock(mu_);
      joining.swap(running_);
    }
    if (joining.empty()) return;
    for (Task& task : joining) task.thread.join();
  }
}

void Tasks::Start(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(mu_);
  reapLocked();
  if (stop_.stop_requested()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, work = std::move(work), stop = stop_.get_token(), done]() mutable {
    work(stop);
    work = nullptr;  // lets go of what the work holds (a job, a client) before it counts as done
    {
      std::lock_guard lock(mu_);
      done->store(true);
    }
    // The set outlives this thread (its end joins it), so it may be told after the lock is gone.
    ended_.notify_all();
  });
  running_.push_back(Task{std::move(thread), std::move(done)});
}

bool Tasks::Stop(std::chrono::milliseconds bound) {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, bound, [this] {
    reapLocked();
    return running_.empty();
  });
}

std::size_t Tasks::Running() {
  std::lock_guard lock(mu_);
  reapLocked();
  return running_.size();
}

void Tasks::reapLocked() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = running_.erase(it);
  }
}

}  // namespace tasks
