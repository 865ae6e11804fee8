// status_sync: the background tasks of the download unit (unit-private; the handlers and the
// tests beside the code use it).
// The start task submits a job's link and then starts the status task, which follows the link
// at the service until it is "downloaded" or "error", the job leaves "downloading", or a
// listing fails. Tasks run on the threads of their job table (Tasks); nothing waits for one
// but the table's end, whose stop token ends a task without touching its job: a call cancelled
// by it is no failure of the service.
// Threads: every task runs on its own thread and uses its client alone.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "db/db.h"
#include "debridlink/client.h"
#include "download/download_jobs.h"

namespace download {

// The start task: "downloading", AddLink, then "error" + ErrorMsg, or RemoteID and a status
// task with the same client on `tasks`. Saves are ignored when they fail.
void startDownload(const JobRef& job, const std::string& link, debridlink::Client client,
                   db::Db& db, SyncOptions options, Tasks& tasks, std::stop_token stop);
// The status task; the first cycle runs at once, later ones after options.pollEvery.
void syncDownloadStatus(const JobRef& job, debridlink::Client client, db::Db& db,
                        const SyncOptions& options, std::stop_token stop);
// A copy of the newest active account (highest ID), or nullopt when there is none or the
// accounts cannot be listed.
std::optional<debridlink::DebridAccount> getFirstActiveAccount(
    const debridlink::AccountStore& store);

}  // namespace download
