// tasks: a set of background threads that end together. Each task runs on a thread of its own
// with the stop token of the whole set; stopping the set asks every task to stop and waits for
// them, within a bound or (at the set's end) until each has returned. A task's work should heed
// its token: between two steps, in its waits, and through the calls it makes that take one.
// Threads: Start, Stop and Running from any thread, a task's work included (a task may start
//   another). mu_ guards the running list; it is never held while a task's work runs.
// Ownership: the set owns its threads; whatever a task uses must outlive the set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tasks {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Asks every task to stop and waits until each has returned.
  ~Tasks();

  // Asks every task to stop and waits for them, at most `bound`: a task between two steps ends
  // at once, one inside a call that takes its token has it cancelled, one in the middle of a
  // write finishes it. True when none is left running; the rest are still waited for by the
  // destructor. Once stopping, Start runs nothing.
  bool Stop(std::chrono::milliseconds bound);

  // Runs `work` on a thread of its own; once the set is stopping, runs nothing.
  void Start(std::function<void(std::stop_token)> work);
  // Tasks started and not yet returned: what the end of the set would wait for.
  std::size_t Running();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads whose work has returned; call with mu_ held.
  void reapLocked();

  std::stop_source stop_;
  std::mutex mu_;  // guards running_ and the tasks' done flags; never held while a task's work
                   // runs
  std::condition_variable ended_;  // a task's work has returned
  std::list<Task> running_;
};

}  // namespace tasks
