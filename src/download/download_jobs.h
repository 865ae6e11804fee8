// download_jobs: the in-memory job table and the job lifecycle.
// The table starts empty and lasts for the process. download_jobs rows mirror it and are never
// read back, so after a restart the table is empty whatever the rows say. AddJob records a job
// as "added"; the service hears of it only when it is started (startDownload, then the status
// task of status_sync.cc).
// Threads: call from any thread. jobsMu (file-local) guards the table's membership; each job's
//   fields have their own lock (SharedJob). Neither lock is ever held across a service call.
// Ownership: the table, the listings and the tasks share each job through shared_ptr; a task
//   owns its debridlink::Client and holds the process-long db::Db by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "debridlink/client.h"
#include "download/download_job.h"

namespace download {

// The server waits this long between two status cycles of a job.
inline constexpr std::chrono::milliseconds kStatusPollEvery{2000};

// What a status task needs beside its job, client and database: where the service's stream
// pages live (the site base URL, no final "/") and how long to wait between cycles.
struct SyncOptions {
  std::string siteBaseURL;
  std::chrono::milliseconds pollEvery = kStatusPollEvery;
  // How the task waits between two cycles; empty: it sleeps for pollEvery. Tests step the
  // cycles one by one through it.
  std::function<void(std::chrono::milliseconds)> wait;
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

// Creates a job "added" for `link` (taken unchanged), puts it in the table and inserts its row
// (a failed insert is ignored). `pathID` is the save path picked in the form; it is not recorded.
JobRef AddJob(std::string_view link, std::uint64_t pathID, db::Db& db);
// A new list of every job in the table, in no particular order.
std::vector<JobRef> ListJobs();
// The job stored under `id` (exact decimal text), or nullptr.
JobRef FindJob(std::string_view id);
// "downloading" -> "paused"; anything else: nothing. Not saved, the service is not told.
void PauseJob(std::string_view id);
// "paused" -> "downloading", saved, and a new status task follows the link already known by
// RemoteID with `client` (which carries its account). Anything else: nothing.
void ResumeJob(std::string_view id, debridlink::Client client, db::Db& db,
               const SyncOptions& options);
// Takes the job out of the table; its row stays, and a task still running for it goes on.
void DeleteJob(std::string_view id);

}  // namespace download
