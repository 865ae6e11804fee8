// status_sync: the background tasks of the download unit (unit-private; the handlers and the
// tests beside the code use it).
// The start task submits a job's link and then starts the status task, which follows the link
// at the service until it is "downloaded" or "error", the job leaves "downloading", or a
// listing fails. Tasks are detached: nothing stops or waits for them. A count of running tasks
// is kept only so that tests can wait until every task has let go of their database and fake.
// Threads: every task runs on its own thread and uses its client alone.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "db/db.h"
#include "debridlink/client.h"
#include "download/download_jobs.h"

namespace download {

// The start task: "downloading", AddLink, then "error" + ErrorMsg, or RemoteID and a status
// task with the same client. Saves are ignored when they fail.
void startDownload(JobRef job, std::string link, debridlink::Client client, db::Db& db,
                   SyncOptions options);
// The status task; the first cycle runs at once, later ones after options.pollEvery.
void syncDownloadStatus(JobRef job, debridlink::Client client, db::Db& db, SyncOptions options);
// A copy of the newest active account (highest ID), or nullopt when there is none or the
// accounts cannot be listed.
std::optional<debridlink::DebridAccount> getFirstActiveAccount(
    const debridlink::AccountStore& store);

// Writes the job's current fields to its row; the renewed UpdatedAt goes back into the record.
// A failed save is ignored: the job in memory keeps its state.
void saveJob(SharedJob& job, db::Db& db);

// Tasks that have started and not yet returned.
int runningTasks();
void taskStarted();
void taskEnded();

// Runs `work` on a new detached thread, counted by runningTasks until `work` has returned.
template <class F>
void startTask(F work) {
  taskStarted();
  try {
    std::thread([work = std::move(work)]() mutable {
      std::move(work)();
      taskEnded();
    }).detach();
  } catch (...) {
    taskEnded();
    throw;
  }
}

// Empties the job table, as a restart of the process does.
void clearJobTable();

}  // namespace download
