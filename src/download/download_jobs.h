// download_jobs: the job table and the job lifecycle.
// main makes one JobTable for the process and hands it, like the db::Db, to the handlers and
// tasks that need it; a test makes its own. At start main fills it from the download_jobs rows
// (RestoreJobs), which mirror every change worth keeping: so jobs survive a restart, and those
// that were "downloading" are followed again. AddJob records a job as "added"; the service
// hears of it only when it is started (startDownload, then the status task of status_sync.h).
// Deleting a job deletes its row.
// Threads: call from any thread. jobsMu_ guards the table's membership; each job's fields have
//   their own lock (SharedJob). Neither lock is ever held across a service call.
// Ownership: the table, the listings and the tasks share each job through shared_ptr; a task
//   owns its debridlink::Client and holds the process-long db::Db by reference. The table owns
//   the threads of its jobs' tasks: destroying it asks every task to stop (a task between two
//   cycles stops at once, one inside a service call has that call cancelled) and waits for them,
//   so the Db and the service a task uses must outlive the table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "platform/tasks/clock.h"
#include "platform/tasks/tasks.h"

namespace download {

// The server waits this long between two status cycles of a job.
inline constexpr std::chrono::milliseconds kStatusPollEvery{2000};

// How often a failed service call or copy is tried again, and how long the tasks wait between
// two tries: Retry-After when the answer gives one (at most kLongestRetryAfter), else firstWait,
// doubled at each try, at most longestWait. maxAttempts 1: never again.
struct RetryPolicy {
  int maxAttempts = 1;
  std::chrono::milliseconds firstWait{2000};
  std::chrono::milliseconds longestWait{300000};
};
inline constexpr std::chrono::seconds kLongestRetryAfter{3600};

// What the tasks do beside following a link: set once by main, the same for every job.
// copyFiles (the v2 dialect): a job whose link is downloaded and whose save path names a stored
// one is copied into that folder (copy_job.h), then imported into the library with importFile;
// the service's link is then removed only when removeDone asks for it (and never before the
// copy is complete). Without copyFiles a finished link is removed as soon as it is "downloaded"
// or "error", as described.
// notifyURL: each job that reaches the library, or fails for good, POSTs a short French text
// there ("" : nobody is told).
struct Aftercare {
  bool copyFiles = false;
  bool removeDone = false;
  // Brings the copied file into the library; gives its film's id (nullopt: not a film).
  std::function<Result<std::optional<std::int64_t>>(const std::string& path, std::stop_token)>
      importFile;
  std::string notifyURL;
  RetryPolicy retry;
};

// What a status task needs beside its job, client and database: how long to wait between
// cycles, and the clock it waits on. (Where a finished link plays from is the client's to say,
// in its dialect.)
struct SyncOptions {
  std::chrono::milliseconds pollEvery = kStatusPollEvery;
  // Set by the table from its Aftercare (SetAftercare); null: the described behaviour alone.
  std::shared_ptr<const Aftercare> after;
  // The task waits pollEvery on it between two cycles, or less when the table asks its tasks to
  // stop. The system's by default (held, not owned); tests step the cycles one by one through a
  // clock of their own, which each task keeps alive while it runs.
  std::shared_ptr<const tasks::Clock> clock{std::shared_ptr<void>(), &tasks::SystemClock()};
};

// One job's record, shared by the table, the listings and the tasks. A reader sees each change
// whole: every access goes through the record's own lock, and nothing is done while holding it
// but copying or changing fields. The job's row is written only through Save and Remove, which
// take turns, so a save that was under way when the job was deleted cannot bring its row back.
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

  // Writes the record as it is now to its row (inserting it when there is none) and takes the
  // renewed UpdatedAt back; nothing once the job is removed. A failed save is ignored: the job
  // in memory keeps its state.
  void Save(db::Db& db);
  // Marks the job removed and deletes its row (a failed delete is ignored). Its tasks end at
  // their next check.
  void Remove(db::Db& db);
  bool Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

  // The copy of the job's file (copy_job.h) is stopped at once, wherever it is (fetching, or
  // waiting for its next try), by a pause or a removal: it runs on a stop source of its own,
  // handed to the job when it begins. AttachCopy gives false (and keeps nothing) when the job is
  // already paused or removed: the copy does not begin. FinishCopy, once the copy has fetched
  // what it will fetch, gives false when a pause came first (the copy then leaves its part for
  // the resume); after it a pause is refused, the copy being as good as over.
  bool AttachCopy(std::stop_source copy);
  bool FinishCopy();
  // "downloaded" with a copy waiting or under way that is not finishing -> "paused", and that
  // copy stopped; false (nothing changed) otherwise. The caller saves the job.
  bool PauseCopy();

 private:
  std::mutex rowMu_;       // guards the job's row: one Save or Remove at a time. Order: the
                           // table's jobsMu_, then rowMu_, then mu_, then the Db's own lock.
  mutable std::mutex mu_;  // guards record_ and removed_; never held across a service call or
                           // a database statement
  DownloadJob record_;
  bool removed_ = false;
  std::stop_source copyStop_;   // the copy's, see AttachCopy
  bool copyFinishing_ = false;  // FinishCopy said yes: no more pauses
};

using JobRef = std::shared_ptr<SharedJob>;

// The threads of a table's start and status tasks.
using tasks::Tasks;

// The decimal text of a job's ID: its key in the table and in the routes ("{id}").
std::string JobKey(const DownloadJob& job);

class JobTable {
 public:
  // New job ids come from `clock`'s wall time, in nanoseconds since 1970 (tests give a clock of
  // their own); the clock must outlive the table.
  explicit JobTable(const tasks::Clock& clock = tasks::SystemClock()) : clock_(&clock) {}
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Creates a job "added" for `link` (taken unchanged) and the save path `pathID` (recorded,
  // not looked up), puts it in the table and inserts its row (a failed insert is ignored). Its
  // id is the clock's reading in nanoseconds, or one more than the largest id the table has
  // known (made or restored) when the clock is not past it: a clock stepped back never hands out
  // the id of a job already there.
  JobRef AddJob(std::string_view link, std::int64_t pathID, db::Db& db);
  // The add endpoint's work: `pathID` must be decimal digits with an optional sign within a
  // signed 64-bit integer (else Invalid "Chemin invalide", nothing added); logs the link and
  // the path on the standard log, then adds the job.
  Result<JobRef> AddRequestedJob(std::string_view link, std::string_view pathID, db::Db& db);
  // The same for the add form's text: one link, taken unchanged, or several, one per line (each
  // trimmed, blank lines skipped), each becoming a job of its own, in their order. At most
  // kMaxLinksPerAdd (else Invalid, nothing added).
  static constexpr std::size_t kMaxLinksPerAdd = 100;
  Result<std::vector<JobRef>> AddRequestedJobs(std::string_view links, std::string_view pathID,
                                               db::Db& db);
  // A new list of every job in the table, in no particular order.
  std::vector<JobRef> ListJobs() const;
  // A copy of every job's record, each taken whole under its own lock, newest first, so that
  // rows keep their places from one listing to the next. With `status`, only the jobs in it.
  std::vector<DownloadJob> Snapshot(std::string_view status = "") const;
  // The job stored under `id` (exact decimal text), or nullptr.
  JobRef FindJob(std::string_view id) const;
  // "downloading" -> "paused", saved (so a restart keeps it paused); the service is not told.
  // A job whose file is being copied (or waits for its copy) is paused too, its copy stopped at
  // once with its part on disk. Anything else: nothing.
  void PauseJob(std::string_view id, db::Db& db);
  // "paused" -> "downloading", saved, and a new status task follows the link already known by
  // RemoteID with `client` (which carries its account; none: nothing). A paused copy goes back
  // to "downloaded" and the copy goes on from its part (with a Range), `client` (may be none)
  // removing the link afterwards when asked. Anything else: nothing.
  void ResumeJob(std::string_view id, std::optional<debridlink::Client> client, db::Db& db,
                 const SyncOptions& options);
  // Whether `job` is a copy that PauseJob paused: ResumeJob takes it up without an account.
  static bool IsPausedCopy(const DownloadJob& job);
  // Starts a start task for `job` with `client` (which carries its account): it submits the
  // job's own link, whatever the job's state, and a status task then follows it.
  void StartJob(const JobRef& job, debridlink::Client client, db::Db& db, SyncOptions options);
  // Starts every job in `status` as StartJob does, each with a client of its own from
  // `clientFor`; gives how many were started.
  std::size_t StartJobsIn(std::string_view status,
                          const std::function<debridlink::Client()>& clientFor, db::Db& db,
                          const SyncOptions& options);
  // Takes the job out of the table and deletes its row; a status task still following it ends
  // at its next check. The link at the service is left alone.
  void DeleteJob(std::string_view id, db::Db& db);
  // Deletes every job in `status` as DeleteJob does; gives how many went.
  std::size_t DeleteJobsIn(std::string_view status, db::Db& db);

  // Fills the table from download_jobs, one job per id (the row saved last when an id has
  // several), as the process left them. Call once, on the empty table at start, after the
  // migration. New ids start above the largest restored one. "downloading" jobs are followed
  // again, each by a status task whose client
  // `followWith` makes (nullopt: the job stays listed as it is, unfollowed); the first listing
  // comes at once, as after a start. A copy that was waiting or under way goes on from what its
  // file holds (with a client for the link's removal when there is one). Fails only when the
  // rows cannot be read.
  Status RestoreJobs(db::Db& db,
                     const std::function<std::optional<debridlink::Client>()>& followWith,
                     const SyncOptions& options);

  // What the tasks started from now on do beside following their links; call once at start,
  // before RestoreJobs and before serving.
  void SetAftercare(Aftercare after) {
    after_ = std::make_shared<const Aftercare>(std::move(after));
  }

  // The threads of this table's start and status tasks.
  Tasks& BackgroundTasks() { return tasks_; }

 private:
  // `options` with the table's Aftercare, unless it has one of its own (tests).
  SyncOptions withAftercare(SyncOptions options) const;
  // Starts the copy task of a job whose copy was under way when the process ended.
  void resumeCopy(const JobRef& job, std::optional<debridlink::Client> client, db::Db& db,
                  const SyncOptions& options);
  // The job under `id`; call with jobsMu_ held.
  JobRef findLocked(std::string_view id) const;
  // The jobs whose status is `status` now.
  std::vector<JobRef> jobsIn(std::string_view status) const;
  // Starts a status task for `job`.
  void follow(const JobRef& job, debridlink::Client client, db::Db& db, const SyncOptions& options);
  // The id of a new job (see AddJob).
  std::uint64_t newJobID();
  // Makes every later new id larger than `id`.
  void keepIDsAbove(std::uint64_t id);

  const tasks::Clock* const clock_;
  std::shared_ptr<const Aftercare> after_;  // set before any task starts, then read only
  // The largest id handed out or restored. Atomic: jobs are added from any thread, and ids are
  // taken without jobsMu_.
  std::atomic<std::uint64_t> lastID_{0};

  mutable std::mutex jobsMu_;  // guards membership of jobs_ (insert, find, erase, walk); never
                               // held across a service call. Order: jobsMu_ first, then a
                               // job's own lock, then the Db's.
  std::unordered_map<std::string, JobRef> jobs_;  // key: decimal ID
  // Declared last: destroyed first, so no task outlives the jobs it follows.
  Tasks tasks_;
};

}  // namespace download
