// download_jobs: the job table and the job lifecycle.
// main makes one JobTable for the process and hands it, like the db::Db, to the handlers and
// tasks that need it; a test makes its own. The table starts empty. download_jobs rows mirror
// it and are never read back, so after a restart the table is empty whatever the rows say.
// AddJob records a job as "added"; the service hears of it only when it is started
// (startDownload, then the status task of status_sync.h).
// Threads: call from any thread. jobsMu_ guards the table's membership; each job's fields have
//   their own lock (SharedJob). Neither lock is ever held across a service call.
// Ownership: the table, the listings and the tasks share each job through shared_ptr; a task
//   owns its debridlink::Client and holds the process-long db::Db by reference. The table owns
//   the threads of its jobs' tasks: destroying it asks every task to stop (a task between two
//   cycles stops at once, one inside a service call has that call cancelled) and waits for them,
//   so the Db and the service a task uses must outlive the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db.h"
#include "debridlink/client.h"
#include "download/download_job.h"
#include "platform/result.h"

namespace download {

// The server waits this long between two status cycles of a job.
inline constexpr std::chrono::milliseconds kStatusPollEvery{2000};

// What a status task needs beside its job, client and database: where the service's stream
// pages live (the site base URL, no final "/") and how long to wait between cycles.
struct SyncOptions {
  std::string siteBaseURL;
  std::chrono::milliseconds pollEvery = kStatusPollEvery;
  // How the task waits between two cycles; it should return early once `stop` fires. Empty:
  // it waits pollEvery, or less when the table asks its tasks to stop. Tests step the cycles
  // one by one through it.
  std::function<void(std::chrono::milliseconds, std::stop_token)> wait;
};

// One job's record, shared by the table, the listings and the tasks. A reader sees each change
// whole: every access goes through the record's own lock, and nothing is done while holding it
// but copying or changing fields.
class SharedJob {
 public:
  explicit SharedJob(DownloadJob record) : record_(std::move(record)) {}

  DownloadJob Get() const {
    std::lock_guard lock(mu_);
    return record_;
  }
  // Runs `change` on the record under its lock and gives back what `change` returns.
  template <class F>
  auto Update(F&& change) {
    std::lock_guard lock(mu_);
    return std::forward<F>(change)(record_);
  }

 private:
  mutable std::mutex mu_;  // guards record_; never held across a service call or a save
  DownloadJob record_;
};

using JobRef = std::shared_ptr<SharedJob>;

// The decimal text of a job's ID: its key in the table and in the routes ("{id}").
std::string JobKey(const DownloadJob& job);

// The threads of a table's tasks. Each task gets the stop token of the whole set.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Asks every task to stop and waits until each has returned.
  ~Tasks();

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
  std::mutex mu_;  // guards running_; never held while a task's work runs
  std::list<Task> running_;
};

class JobTable {
 public:
  JobTable() = default;
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Creates a job "added" for `link` (taken unchanged), puts it in the table and inserts its
  // row (a failed insert is ignored). `pathID` is the save path picked in the form; it is not
  // recorded.
  JobRef AddJob(std::string_view link, std::uint64_t pathID, db::Db& db);
  // The add endpoint's work: `pathID` must be decimal digits with an optional sign within a
  // signed 64-bit integer (else Invalid "Chemin invalide", nothing added); logs the link and
  // the path on the standard log, then adds the job.
  Result<JobRef> AddRequestedJob(std::string_view link, std::string_view pathID, db::Db& db);
  // A new list of every job in the table, in no particular order.
  std::vector<JobRef> ListJobs() const;
  // A copy of every job's record, each taken whole under its own lock, newest first, so that
  // rows keep their places from one listing to the next.
  std::vector<DownloadJob> Snapshot() const;
  // The job stored under `id` (exact decimal text), or nullptr.
  JobRef FindJob(std::string_view id) const;
  // "downloading" -> "paused"; anything else: nothing. Not saved, the service is not told.
  void PauseJob(std::string_view id);
  // "paused" -> "downloading", saved, and a new status task follows the link already known by
  // RemoteID with `client` (which carries its account). Anything else: nothing.
  void ResumeJob(std::string_view id, debridlink::Client client, db::Db& db,
                 const SyncOptions& options);
  // Takes the job out of the table; its row stays, and a task still running for it goes on.
  void DeleteJob(std::string_view id);

  // The threads of this table's start and status tasks.
  Tasks& BackgroundTasks() { return tasks_; }

 private:
  // The job under `id`; call with jobsMu_ held.
  JobRef findLocked(std::string_view id) const;

  mutable std::mutex jobsMu_;  // guards membership of jobs_ (insert, find, erase, walk); never
                               // held across a service call. Order: jobsMu_ first, then a
                               // job's own lock, then the Db's.
  std::unordered_map<std::string, JobRef> jobs_;  // key: decimal ID
  // Declared last: destroyed first, so no task outlives the jobs it follows.
  Tasks tasks_;
};

}  // namespace download
