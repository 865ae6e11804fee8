/*
 * Keeps download jobs in memory, keyed by the decimal text of their ids, and mirrors them to their
 * database rows. A job is added, then started or followed by a background task; pausing, resuming
 * and deleting change its record and signal a running copy through its stop source. After a
 * restart the table is rebuilt from the rows and unfinished work is taken up again. Three locks
 * share the work: jobsMu_ guards the map, rowMu_ orders the writes of one row, mu_ guards one
 * record. Where they nest, they are taken in that order.
 */
#include "download/download_jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "download/copy_job.h"
#include "download/status_sync.h"
#include "platform/decimal.h"
#include "platform/log/log.h"
#include "platform/timefmt/timefmt.h"

namespace download {
namespace {

DownloadJob newJobRecord(std::uint64_t id, std::string_view link) {
  DownloadJob job;
  job.ID = id;
  job.Link = std::string(link);
  job.FileName = "file_from_" + job.Link;
  job.Status = StateText(JobState::kAdded);
  job.CreatedAt = timefmt::Time::Now();
  job.UpdatedAt = timefmt::Time::Now();
  return job;
}

// The links of the add form's text: the text itself when it is one line, else each line
// trimmed, blank ones left out.
std::vector<std::string_view> linksOf(std::string_view text) {
  // A single line is returned untrimmed, so an empty text gives one empty link. The views point
  // into the caller's text, which must outlive them.
  if (text.find('\n') == std::string_view::npos) return {text};
  std::vector<std::string_view> links;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // With no newline left, end is npos and the rest of the text is the last line. "a\n\n b\r"
    // gives "a" and "b".
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Text with CRLF line ends leaves a '\r' on each line once it is split at '\n'.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) links.push_back(line);
  }
  return links;
}

// Decimal digits with an optional sign, within the range of a signed 64-bit integer.
std::optional<std::int64_t> parsePathID(std::string_view text) {
  return decimal::Parse<std::int64_t>(text, decimal::Sign::kPlusOrMinus);
}

}  // namespace

std::string JobKey(const DownloadJob& job) { return std::to_string(job.ID); }

void SharedJob::Save(db::Db& db) {
  // Held across the whole write, so that Remove can't delete the row between the check of removed_
  // and the save, which would bring the row back. mu_ is released before the database call, so the
  // record stays readable meanwhile.
  std::lock_guard row(rowMu_);
  DownloadJob copy;
  {
    std::lock_guard lock(mu_);
    if (removed_) return;
    copy = record_;
  }
  if (!db::Save(db, copy)) return;
  std::lock_guard lock(mu_);
  // Just the time is copied back: other fields of record_ may have changed while the row was being
  // written.
  record_.UpdatedAt = copy.UpdatedAt;
}

void SharedJob::Remove(db::Db& db) {
  std::lock_guard row(rowMu_);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Set before the row is deleted and never cleared here: a task still holding the job then
    // saves nothing and can't attach a copy.
    removed_ = true;
    id = record_.ID;
    copyStop_.request_stop();
  }
  DownloadJob key;
  key.ID = id;
  // A failed delete is ignored like a failed save: the job has left the table all the same.
  (void)db::Delete(db, key);
}

bool SharedJob::AttachCopy(std::stop_source copy) {
  std::lock_guard lock(mu_);
  // A pause or removal that came before this call signalled the previous stop source, so the new
  // copy would never hear of it; it is refused instead.
  if (removed_ || IsState(record_.Status, JobState::kPaused)) return false;
  copyStop_ = std::move(copy);
  // Cleared for each copy, so that a resumed one can be paused again.
  copyFinishing_ = false;
  return true;
}

// Settles the race between the end of a copy and a pause. Both sides decide under mu_: if the
// pause came first this returns false, otherwise copyFinishing_ makes PauseCopy refuse from then
// on.
bool SharedJob::FinishCopy() {
  std::lock_guard lock(mu_);
  if (IsState(record_.Status, JobState::kPaused)) return false;
  copyFinishing_ = true;
  return true;
}

bool SharedJob::PauseCopy() {
  std::lock_guard lock(mu_);
  if (removed_ || copyFinishing_ || !IsState(record_.Status, JobState::kDownloaded) ||
      !CopyUnderWay(record_)) {
    return false;
  }
  // Only the status changes. The copy state stays as it was, which is how IsPausedCopy later tells
  // this job from one paused while downloading.
  record_.Status = StateText(JobState::kPaused);
  copyStop_.request_stop();
  return true;
}

// Two jobs made within one tick of a coarse clock, or after the clock was stepped back, would
// share a key and the second would replace the first: each id is at least one more than the
// largest before it.
std::uint64_t JobTable::newJobID() {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  // A clock set before the epoch counts as 0, since a negative count cast to unsigned would become
  // a huge id.
  const std::uint64_t reading = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  std::uint64_t previous = lastID_.load();
  while (true) {
    // With a reading of 500 and a previous id of 500 the job gets 501; with a reading of 900 it
    // gets 900.
    const std::uint64_t id = std::max(reading, previous + 1);
    // A failed exchange loads the current value into previous, so the next round computes its id
    // from what another thread has just stored.
    if (lastID_.compare_exchange_weak(previous, id)) return id;
  }
}

// Raises lastID_ to id and never lowers it; the loop ends once the stored value is already as
// large.
void JobTable::keepIDsAbove(std::uint64_t id) {
  std::uint64_t previous = lastID_.load();
  while (previous < id && !lastID_.compare_exchange_weak(previous, id)) {
  }
}

JobRef JobTable::AddJob(std::string_view link, std::int64_t pathID, db::Db& db) {
  DownloadJob record = newJobRecord(newJobID(), link);
  record.PathID = pathID;
  auto job = std::make_shared<SharedJob>(record);
  {
    std::lock_guard lock(jobsMu_);
    jobs_[JobKey(record)] = job;
  }
  // A failed insert is ignored: the job lives in memory, and its next save inserts the row.
  (void)db::Create(db, record);
  return job;
}

Result<JobRef> JobTable::AddRequestedJob(std::string_view link, std::string_view pathID,
                                         db::Db& db) {
  const auto path = parsePathID(pathID);
  if (!path) return Fail(ErrorCode::Invalid, "Chemin invalide");
  logging::Std("[HTTP] link : ", logging::OneLine(link));
  logging::Std("[HTTP] id path : ", *path);
  return AddJob(link, *path, db);
}

Result<std::vector<JobRef>> JobTable::AddRequestedJobs(std::string_view links,
                                                       std::string_view pathID, db::Db& db) {
  // The path and the number of links are both checked before the first AddJob, so a refused
  // request adds no job at all.
  const auto path = parsePathID(pathID);
  if (!path) return Fail(ErrorCode::Invalid, "Chemin invalide");
  const std::vector<std::string_view> each = linksOf(links);
  if (each.size() > kMaxLinksPerAdd) {
    return Fail(ErrorCode::Invalid,
                "Trop de liens : " + std::to_string(kMaxLinksPerAdd) + " au plus par ajout");
  }
  std::vector<JobRef> added;
  for (const std::string_view link : each) {
    logging::Std("[HTTP] link : ", logging::OneLine(link));
    logging::Std("[HTTP] id path : ", *path);
    added.push_back(AddJob(link, *path, db));
  }
  return added;
}

// Copies the references out, so callers work on the jobs without holding jobsMu_. A job deleted
// meanwhile stays alive through its reference.
std::vector<JobRef> JobTable::ListJobs() const {
  std::lock_guard lock(jobsMu_);
  std::vector<JobRef> list;
  list.reserve(jobs_.size());
  for (const auto& [key, job] : jobs_) list.push_back(job);
  return list;
}

// An empty status selects every job. Ids grow with each job added, so sorting them downwards puts
// the newest first.
std::vector<DownloadJob> JobTable::Snapshot(std::string_view status) const {
  std::vector<DownloadJob> records;
  for (const JobRef& job : ListJobs()) {
    DownloadJob record = job->Get();
    if (status.empty() || record.Status == status) records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(),
            [](const DownloadJob& a, const DownloadJob& b) { return a.ID > b.ID; });
  return records;
}

JobRef JobTable::FindJob(std::string_view id) const {
  std::lock_guard lock(jobsMu_);
  return findLocked(id);
}

// The caller must hold jobsMu_. An unknown id gives null.
JobRef JobTable::findLocked(std::string_view id) const {
  const auto it = jobs_.find(std::string(id));
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<JobRef> JobTable::jobsIn(std::string_view status) const {
  std::vector<JobRef> matching;
  for (const JobRef& job : ListJobs()) {
    if (job->Get().Status == status) matching.push_back(job);
  }
  return matching;
}

void JobTable::PauseJob(std::string_view id, db::Db& db) {
  JobRef job;
  {
    std::lock_guard lock(jobsMu_);
    job = findLocked(id);
  }
  if (job == nullptr) return;
  // Two kinds of work can be paused: following a download, or copying a finished file. PauseCopy
  // is tried only when the job isn't downloading.
  const bool paused = job->Update([](DownloadJob& j) {
    if (!IsState(j.Status, JobState::kDownloading)) return false;
    j.Status = StateText(JobState::kPaused);
    return true;
  }) || job->PauseCopy();
  // Saved so that a restart keeps the job paused instead of following it again.
  if (paused) job->Save(db);
}

bool JobTable::IsPausedCopy(const DownloadJob& job) {
  return IsState(job.Status, JobState::kPaused) && CopyUnderWay(job);
}

void JobTable::ResumeJob(std::string_view id, std::optional<debridlink::Client> client, db::Db& db,
                         const SyncOptions& options) {
  std::lock_guard lock(jobsMu_);
  const JobRef job = findLocked(id);
  if (job == nullptr) return;
  enum class Resumed { No, Follow, Copy };
  // The check and the status change happen in one Update, so of two resumes at once the second no
  // longer finds the job paused and starts nothing. A paused copy needs no client; following does.
  const Resumed resumed = job->Update([hasClient = client.has_value()](DownloadJob& j) {
    if (IsPausedCopy(j)) {
      j.Status = StateText(JobState::kDownloaded);
      return Resumed::Copy;
    }
    if (!IsState(j.Status, JobState::kPaused) || !hasClient) return Resumed::No;
    j.Status = StateText(JobState::kDownloading);
    return Resumed::Follow;
  });
  if (resumed == Resumed::No) return;
  job->Save(db);
  if (resumed == Resumed::Copy) return resumeCopy(job, std::move(client), db, options);
  // Follow is chosen only when a client was given, so the dereference is valid.
  follow(job, std::move(*client), db, options);
}

SyncOptions JobTable::withAftercare(SyncOptions options) const {
  // Aftercare given by the caller wins over the table's own.
  if (!options.after) options.after = after_;
  return options;
}

void JobTable::follow(const JobRef& job, debridlink::Client client, db::Db& db,
                      const SyncOptions& given) {
  // The task holds its own reference to the job, which therefore survives deletion from the table.
  // db is captured by reference and must outlive the task.
  tasks_.Start([job, client = std::move(client), &db,
                options = withAftercare(given)](std::stop_token stop) mutable {
    syncDownloadStatus(job, std::move(client), db, options, stop);
  });
}

void JobTable::StartJob(const JobRef& job, debridlink::Client client, db::Db& db,
                        SyncOptions options) {
  // "downloading" at once, so that the listing answered right after a start shows it so, and
  // without the message of a start that failed before.
  job->Update([](DownloadJob& j) {
    j.Status = StateText(JobState::kDownloading);
    j.ErrorMsg.clear();
    ForgetCopyOutcome(j);
  });
  // this is captured to reach tasks_, so the table, like db, must outlive the task.
  tasks_.Start([this, job, link = job->Get().Link, client = std::move(client), &db,
                options = withAftercare(std::move(options))](std::stop_token stop) mutable {
    startDownload(job, link, std::move(client), db, std::move(options), tasks_, stop);
  });
}

std::size_t JobTable::StartJobsIn(std::string_view status,
                                  const std::function<debridlink::Client()>& clientFor, db::Db& db,
                                  const SyncOptions& options) {
  // The matching jobs are collected first, because StartJob changes the very status they are
  // chosen by.
  const std::vector<JobRef> matching = jobsIn(status);
  for (const JobRef& job : matching) StartJob(job, clientFor(), db, options);
  return matching.size();
}

void JobTable::DeleteJob(std::string_view id, db::Db& db) {
  JobRef job;
  {
    std::lock_guard lock(jobsMu_);
    const auto it = jobs_.find(std::string(id));
    if (it == jobs_.end()) return;
    job = std::move(it->second);
    // Taken out of the map first, so the job can no longer be found while its row is deleted, and
    // the delete runs without jobsMu_.
    jobs_.erase(it);
  }
  job->Remove(db);
}

std::size_t JobTable::DeleteJobsIn(std::string_view status, db::Db& db) {
  const std::vector<JobRef> matching = jobsIn(status);
  for (const JobRef& job : matching) DeleteJob(JobKey(job->Get()), db);
  return matching.size();
}

Status JobTable::RestoreJobs(db::Db& db,
                             const std::function<std::optional<debridlink::Client>()>& followWith,
                             const SyncOptions& options) {
  // A failed read returns here, before the table is touched.
  const std::vector<DownloadJob> rows = TRY(db::FindAll<DownloadJob>(db, "id"));
  std::unordered_map<std::string, DownloadJob> newest;
  for (const DownloadJob& row : rows) {
    // New jobs then get ids above every stored one, even if the clock now reads earlier than when
    // those rows were made.
    keepIDsAbove(row.ID);
    auto [it, first] = newest.try_emplace(JobKey(row), row);
    // Of rows sharing a key the one updated last is kept; on equal times, the first read.
    if (!first && row.UpdatedAt.After(it->second.UpdatedAt)) it->second = row;
  }
  // Jobs to take up again are gathered under the lock and started after it is released.
  std::vector<JobRef> downloading;
  std::vector<JobRef> copying;
  {
    std::lock_guard lock(jobsMu_);
    for (auto& [key, row] : newest) {
      auto job = std::make_shared<SharedJob>(std::move(row));
      const DownloadJob record = job->Get();
      if (IsState(record.Status, JobState::kDownloading)) downloading.push_back(job);
      // A paused copy is listed but not started; it waits for ResumeJob.
      if (CopyUnderWay(record) && !IsPausedCopy(record)) copying.push_back(job);
      jobs_[key] = std::move(job);
    }
  }
  // The file is on this disk and its address known: a copy goes on even without an account.
  for (const JobRef& job : copying) resumeCopy(job, followWith(), db, options);
  for (const JobRef& job : downloading) {
    auto client = followWith();
    if (!client) break;  // no account to follow them with: they stay listed as they were
    follow(job, std::move(*client), db, options);
  }
  return {};
}

void JobTable::resumeCopy(const JobRef& job, std::optional<debridlink::Client> client, db::Db& db,
                          const SyncOptions& given) {
  SyncOptions options = withAftercare(given);
  // Without the means to copy files no task is started, and the job keeps its state.
  if (!options.after || !options.after->copyFiles) return;
  tasks_.Start([job, client = std::move(client), &db,
                options = std::move(options)](std::stop_token stop) mutable {
    // The pointer refers to the client held by the task itself, so it stays valid while the copy
    // runs; it is null when there is no account.
    CopyFinishedJob(job, client ? &*client : nullptr, db, options, stop);
  });
}

// Returns the first active account in the store's order. A failed listing and a list without an
// active account both give nullopt, so callers can't tell them apart.
std::optional<debridlink::DebridAccount> getFirstActiveAccount(
    const debridlink::AccountStore& store) {
  auto accounts = store.ListDebridAccounts();
  if (!accounts) return std::nullopt;
  for (const auto& account : *accounts) {
    if (account.IsActive) return account;
  }
  return std::nullopt;
}

}  // namespace download
