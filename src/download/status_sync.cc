#include "download/status_sync.h"

#include <optional>
#include <string>
#include <vector>

#include "download/copy_job.h"

namespace download {
namespace {

// Nothing is measured: the display speed alternates with each sighting of the link.
std::string displaySpeed(int sightings) { return sightings % 2 == 1 ? "~1.4 MB/s" : "~2 MB/s"; }

// The job is still the task's to follow: not deleted, and "downloading".
bool isFollowed(const SharedJob& job) {
  return !job.Removed() && IsState(job.Get().Status, JobState::kDownloading);
}

// The failed service call's message puts the job into "error"; the record is saved.
void failJob(SharedJob& job, db::Db& db, const std::string& message, const SyncOptions& options,
             std::stop_token stop) {
  job.Update([&message](DownloadJob& j) {
    j.Status = StateText(JobState::kError);
    j.ErrorMsg = message;
  });
  job.Save(db);
  Notify(options, "Échec du téléchargement de « " + NotifiedName(job.Get()) + " » : " + message,
         std::move(stop));
}

// The same for a failed listing, unless the job left "downloading" while the task was asking.
void failFollowedJob(SharedJob& job, db::Db& db, const std::string& message,
                     const SyncOptions& options, std::stop_token stop) {
  const bool failed = job.Update([&message](DownloadJob& j) {
    if (!IsState(j.Status, JobState::kDownloading)) return false;
    j.Status = StateText(JobState::kError);
    j.ErrorMsg = message;
    return true;
  });
  if (!failed) return;
  job.Save(db);
  Notify(options, "Échec du téléchargement de « " + NotifiedName(job.Get()) + " » : " + message,
         std::move(stop));
}

// Whether the service call that just failed with `client` is tried again (try number
// `attempt` failed): a fault that may pass, while tries are left. The attempt is noted on the
// job and the wait made; false when it is not to be tried again or the task was stopped.
bool retryCall(SharedJob& job, db::Db& db, debridlink::Client& client, const Error& error,
               int attempt, const SyncOptions& options, std::stop_token stop) {
  const RetryPolicy policy = options.after ? options.after->retry : RetryPolicy{};
  if (!client.Last().transient || attempt >= policy.maxAttempts) return false;
  const auto wait = RetryWait(policy, attempt + 1, client.Last().retryAfter);
  job.Update([&](DownloadJob& j) { NoteAttempt(j, attempt, error.message, wait); });
  job.Save(db);
  WaitAsTold(options, wait, stop);
  return !stop.stop_requested() && !job.Removed();
}

// Asks the service where the finished link plays from. Any failure (a link without files,
// say) leaves the job without a stream address and is not reported.
std::optional<std::string> prepareStream(debridlink::Client& client, const debridlink::Link& link,
                                         std::stop_token stop) {
  auto address = client.StreamAddress(std::move(stop), link);
  if (!address) return std::nullopt;
  return std::move(*address);
}

void waitForNextCycle(const SyncOptions& options, const std::stop_token& stop) {
  options.clock->Wait(options.pollEvery, stop);
}

// In the v2 rules (copies) a link is removed only once the job is done, and only when asked;
// in the described ones as soon as it is finished.
bool removesFinishedLink(const SyncOptions& options) {
  return !options.after || !options.after->copyFiles;
}

enum class Cycle { GoOn, End };

// One sighting of the job's link in a listing: copy its status, the next display speed and,
// once it is downloaded, the stream address; save; take a finished link off the service's list.
Cycle followLink(const JobRef& jobRef, const debridlink::Link& link, int sightings,
                 debridlink::Client& client, db::Db& db, const SyncOptions& options,
                 std::stop_token stop) {
  SharedJob& job = *jobRef;
  // A pause (or any other change) that came while this cycle was asking the service wins: the
  // task leaves the job as it is now and ends, as it would have at its next check.
  if (job.Removed()) return Cycle::End;
  const bool stillFollowed = job.Update([&](DownloadJob& j) {
    if (!IsState(j.Status, JobState::kDownloading)) return false;
    j.Status = link.Status;
    j.Speed = displaySpeed(sightings);
    return true;
  });
  if (!stillFollowed) return Cycle::End;
  if (IsState(link.Status, JobState::kDownloaded)) {
    if (auto url = prepareStream(client, link, stop)) {
      job.Update([&url](DownloadJob& j) { j.StreamURL = std::move(*url); });
    }
    // Stopped while asking for the stream: the row stays "downloading", so the job is followed
    // again at the next start of the process and its stream asked for then.
    if (stop.stop_requested()) return Cycle::End;
    if (PrepareCopy(job, link, db, options)) {
      job.Save(db);
      CopyFinishedJob(jobRef, &client, db, options, stop);
      return Cycle::End;
    }
  }
  job.Save(db);
  const bool downloaded = IsState(link.Status, JobState::kDownloaded);
  const bool failed = IsState(link.Status, JobState::kError);
  if (!downloaded && !failed) return Cycle::GoOn;
  if (failed) {
    Notify(options,
           "Échec du téléchargement de « " + NotifiedName(job.Get()) +
               " » : " + "Debrid-Link n'a pas pu récupérer le fichier",
           stop);
  }
  const bool remove = removesFinishedLink(options) || (downloaded && options.after->removeDone);
  // Whether the removal worked changes nothing: the job is finished either way.
  if (remove) (void)client.RemoveLinks(stop, std::vector<std::string>{link.ID});
  return Cycle::End;
}

}  // namespace

void startDownload(const JobRef& job, const std::string& link, debridlink::Client client,
                   db::Db& db, SyncOptions options, Tasks& tasks, std::stop_token stop) {
  // A new start forgets the message of the one that failed before.
  job->Update([](DownloadJob& j) {
    j.Status = StateText(JobState::kDownloading);
    j.ErrorMsg.clear();
  });
  auto added = client.AddLink(stop, link);
  for (int attempt = 1; !added; ++attempt) {
    if (stop.stop_requested()) return;
    if (!retryCall(*job, db, client, added.error(), attempt, options, stop)) break;
    added = client.AddLink(stop, link);
  }
  if (stop.stop_requested()) return;
  if (!added) {
    failJob(*job, db, added.error().message, options, stop);
    return;
  }
  job->Update([&added](DownloadJob& j) {
    j.RemoteID = added->ID;
    if (!added->Name.empty()) j.FileName = added->Name;  // the service's name for the file
  });
  job->Save(db);
  tasks.Start([job, client = std::move(client), &db,
               options = std::move(options)](std::stop_token taskStop) mutable {
    syncDownloadStatus(job, std::move(client), db, options, taskStop);
  });
}

void syncDownloadStatus(const JobRef& job, debridlink::Client client, db::Db& db,
                        const SyncOptions& options, std::stop_token stop) {
  int sightings = 0;  // belongs to this task: a resumed job starts again at "~1.4 MB/s"
  int failures = 0;   // listings failed in a row
  while (!stop.stop_requested() && isFollowed(*job)) {
    auto links = client.ListLinks(stop);
    if (stop.stop_requested()) return;
    if (!links) {
      if (retryCall(*job, db, client, links.error(), ++failures, options, stop)) continue;
      if (stop.stop_requested()) return;
      failFollowedJob(*job, db, links.error().message, options, stop);
      return;
    }
    failures = 0;
    const std::string remoteID = job->Get().RemoteID;
    for (const auto& link : *links) {
      if (link.ID != remoteID) continue;
      ++sightings;
      if (followLink(job, link, sightings, client, db, options, stop) == Cycle::End) return;
    }
    waitForNextCycle(options, stop);
  }
}

}  // namespace download
