#include "download/status_sync.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace download {
namespace {

// Nothing is measured: the display speed alternates with each sighting of the link.
std::string displaySpeed(int sightings) { return sightings % 2 == 1 ? "~1.4 MB/s" : "~2 MB/s"; }

// The job is still the task's to follow: not deleted, and "downloading".
bool isFollowed(const SharedJob& job) {
  return !job.Removed() && job.Get().Status == "downloading";
}

// The failed service call's message puts the job into "error"; the record is saved.
void failJob(SharedJob& job, db::Db& db, const std::string& message) {
  job.Update([&message](DownloadJob& j) {
    j.Status = "error";
    j.ErrorMsg = message;
  });
  job.Save(db);
}

// The same for a failed listing, unless the job left "downloading" while the task was asking.
void failFollowedJob(SharedJob& job, db::Db& db, const std::string& message) {
  const bool failed = job.Update([&message](DownloadJob& j) {
    if (j.Status != "downloading") return false;
    j.Status = "error";
    j.ErrorMsg = message;
    return true;
  });
  if (failed) job.Save(db);
}

// Asks the service where the finished link plays from. Any failure (a link without files,
// say) leaves the job without a stream address and is not reported.
std::optional<std::string> prepareStream(debridlink::Client& client, const debridlink::Link& link,
                                         std::stop_token stop) {
  auto address = client.StreamAddress(std::move(stop), link);
  if (!address) return std::nullopt;
  return std::move(*address);
}

void waitForNextCycle(const SyncOptions& options, std::stop_token stop) {
  if (options.wait) {
    options.wait(options.pollEvery, std::move(stop));
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, options.pollEvery, [] { return false; });
}

enum class Cycle { GoOn, End };

// One sighting of the job's link in a listing: copy its status, the next display speed and,
// once it is downloaded, the stream address; save; take a finished link off the service's list.
Cycle followLink(SharedJob& job, const debridlink::Link& link, int sightings,
                 debridlink::Client& client, db::Db& db, std::stop_token stop) {
  // A pause (or any other change) that came while this cycle was asking the service wins: the
  // task leaves the job as it is now and ends, as it would have at its next check.
  if (job.Removed()) return Cycle::End;
  const bool stillFollowed = job.Update([&](DownloadJob& j) {
    if (j.Status != "downloading") return false;
    j.Status = link.Status;
    j.Speed = displaySpeed(sightings);
    return true;
  });
  if (!stillFollowed) return Cycle::End;
  if (link.Status == "downloaded") {
    if (auto url = prepareStream(client, link, stop)) {
      job.Update([&url](DownloadJob& j) { j.StreamURL = std::move(*url); });
    }
    // Stopped while asking for the stream: the row stays "downloading", so the job is followed
    // again at the next start of the process and its stream asked for then.
    if (stop.stop_requested()) return Cycle::End;
  }
  job.Save(db);
  if (link.Status != "downloaded" && link.Status != "error") return Cycle::GoOn;
  // Whether the removal worked changes nothing: the job is finished either way.
  (void)client.RemoveLinks(stop, std::vector<std::string>{link.ID});
  return Cycle::End;
}

}  // namespace

void startDownload(JobRef job, std::string link, debridlink::Client client, db::Db& db,
                   SyncOptions options, Tasks& tasks, std::stop_token stop) {
  // A new start forgets the message of the one that failed before.
  job->Update([](DownloadJob& j) {
    j.Status = "downloading";
    j.ErrorMsg.clear();
  });
  auto added = client.AddLink(stop, link);
  if (stop.stop_requested()) return;
  if (!added) {
    failJob(*job, db, added.error().message);
    return;
  }
  job->Update([&added](DownloadJob& j) {
    j.RemoteID = added->ID;
    if (!added->Name.empty()) j.FileName = added->Name;  // the service's name for the file
  });
  job->Save(db);
  tasks.Start([job, client = std::move(client), &db,
               options = std::move(options)](std::stop_token taskStop) mutable {
    syncDownloadStatus(job, std::move(client), db, std::move(options), taskStop);
  });
}

void syncDownloadStatus(JobRef job, debridlink::Client client, db::Db& db, SyncOptions options,
                        std::stop_token stop) {
  int sightings = 0;  // belongs to this task: a resumed job starts again at "~1.4 MB/s"
  while (!stop.stop_requested() && isFollowed(*job)) {
    auto links = client.ListLinks(stop);
    if (stop.stop_requested()) return;
    if (!links) {
      failFollowedJob(*job, db, links.error().message);
      return;
    }
    const std::string remoteID = job->Get().RemoteID;
    for (const auto& link : *links) {
      if (link.ID != remoteID) continue;
      ++sightings;
      if (followLink(*job, link, sightings, client, db, stop) == Cycle::End) return;
    }
    waitForNextCycle(options, stop);
  }
}

}  // namespace download
