#include "download/download_jobs.h"

#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>

#include "download/status_sync.h"
#include "platform/timefmt/timefmt.h"

namespace download {
namespace {

std::mutex jobsMu;  // guards membership of `jobs` (insert, find, erase, walk); never held across
                    // a service call. Order: jobsMu first, then a job's own lock, then the Db's.
std::unordered_map<std::string, JobRef> jobs;  // key: decimal ID

std::atomic<int> tasksRunning{0};

// Nanoseconds since 1970 from the clock. Two jobs made within the same tick of a coarse clock
// would share a key and the second would replace the first, so each ID is at least one more
// than the one before.
std::uint64_t newJobID() {
  static std::atomic<std::uint64_t> last{0};
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t id = static_cast<std::uint64_t>(now.count());
  std::uint64_t previous = last.load();
  while (true) {
    if (id <= previous) id = previous + 1;
    if (last.compare_exchange_weak(previous, id)) return id;
  }
}

DownloadJob newJobRecord(std::string_view link) {
  DownloadJob job;
  job.ID = newJobID();
  job.Link = std::string(link);
  job.FileName = "file_from_" + job.Link;
  job.Status = "added";
  job.CreatedAt = timefmt::Time::Now();
  job.UpdatedAt = timefmt::Time::Now();
  return job;
}

// The job under `id`; call with jobsMu held.
JobRef findLocked(std::string_view id) {
  const auto it = jobs.find(std::string(id));
  return it == jobs.end() ? nullptr : it->second;
}

}  // namespace

std::string JobKey(const DownloadJob& job) { return std::to_string(job.ID); }

JobRef AddJob(std::string_view link, std::uint64_t pathID, db::Db& db) {
  (void)pathID;  // the form's save path is accepted but not recorded in the job
  DownloadJob record = newJobRecord(link);
  auto job = std::make_shared<SharedJob>(record);
  {
    std::lock_guard lock(jobsMu);
    jobs[JobKey(record)] = job;
  }
  // A failed insert is ignored: the job lives in memory, and its next save inserts the row.
  (void)db::Create(db, record);
  return job;
}

std::vector<JobRef> ListJobs() {
  std::lock_guard lock(jobsMu);
  std::vector<JobRef> list;
  list.reserve(jobs.size());
  for (const auto& [key, job] : jobs) list.push_back(job);
  return list;
}

JobRef FindJob(std::string_view id) {
  std::lock_guard lock(jobsMu);
  return findLocked(id);
}

void PauseJob(std::string_view id) {
  std::lock_guard lock(jobsMu);
  const JobRef job = findLocked(id);
  if (job == nullptr) return;
  job->Update([](DownloadJob& j) {
    if (j.Status == "downloading") j.Status = "paused";
  });
}

void ResumeJob(std::string_view id, debridlink::Client client, db::Db& db,
               const SyncOptions& options) {
  std::lock_guard lock(jobsMu);
  const JobRef job = findLocked(id);
  if (job == nullptr) return;
  const bool resumed = job->Update([](DownloadJob& j) {
    if (j.Status != "paused") return false;
    j.Status = "downloading";
    return true;
  });
  if (!resumed) return;
  saveJob(*job, db);
  startTask([job, client = std::move(client), &db, options]() mutable {
    syncDownloadStatus(job, std::move(client), db, options);
  });
}

void DeleteJob(std::string_view id) {
  std::lock_guard lock(jobsMu);
  jobs.erase(std::string(id));
}

void saveJob(SharedJob& job, db::Db& db) {
  DownloadJob copy = job.Get();
  if (!db::Save(db, copy)) return;
  job.Update([&copy](DownloadJob& j) { j.UpdatedAt = copy.UpdatedAt; });
}

std::optional<debridlink::DebridAccount> getFirstActiveAccount(
    const debridlink::AccountStore& store) {
  auto accounts = store.ListDebridAccounts();
  if (!accounts) return std::nullopt;
  for (const auto& account : *accounts) {
    if (account.IsActive) return account;
  }
  return std::nullopt;
}

int runningTasks() { return tasksRunning.load(); }
void taskStarted() { tasksRunning.fetch_add(1); }
void taskEnded() { tasksRunning.fetch_sub(1); }

void clearJobTable() {
  std::lock_guard lock(jobsMu);
  jobs.clear();
}

}  // namespace download
