// job_handlers: the HTTP endpoints that drive download jobs, the built-in stream page, and the
// loading of the job table at start. The endpoints read the route variable "id" (the job's
// decimal ID), call the operations of the job table they are given (download_jobs.h) and answer
// at once; the work happens in the jobs' tasks, which run on that table's threads. The start and
// resume endpoints give each task a fresh Debrid-Link client with the newest active account.
// Answers: 204 without body for start, pause, resume and delete (pause, resume and delete also
// for unknown ids); "Job not found" 404 before "Aucun compte actif" 400 on start; the resume
// endpoint refuses without an active account whatever the id. A pause is saved; a delete
// deletes the job's row.
// Threads: stateless; every handler runs on its request's thread. The table, the Db and the
//   settings are borrowed and outlive the handlers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "debridlink/client.h"
#include "download/download_jobs.h"
#include "platform/config/config.h"
#include "platform/http/http.h"

namespace download {

http::Handler HandlePauseJob(JobTable& jobs, db::Db& db);
http::Handler HandleDeleteJob(JobTable& jobs, db::Db& db);
// `pollEvery` is the status tasks' interval; the server keeps the default.
http::Handler HandleResumeJob(JobTable& jobs, db::Db& db, const config::Settings& settings,
                              std::chrono::milliseconds pollEvery = kStatusPollEvery);
http::Handler HandleStartJob(JobTable& jobs, db::Db& db, const config::Settings& settings,
                             std::chrono::milliseconds pollEvery = kStatusPollEvery);

// The downloads page's "start again every failed job": starts every job in "error" as the start
// endpoint does, each with a fresh client for the newest active account, and gives how many;
// Invalid "Aucun compte actif" (nothing started) without an active account.
Result<std::size_t> RestartFailedJobs(JobTable& jobs, db::Db& db, const config::Settings& settings,
                                      std::chrono::milliseconds pollEvery = kStatusPollEvery);

// Starts each of `started` as the start endpoint does (the add form's "Démarrer aussitôt"), each
// with a fresh client for the newest active account; Invalid "Aucun compte actif" (nothing
// started, the jobs stay "added") without an active account.
Status StartAddedJobs(JobTable& jobs, const std::vector<JobRef>& started, db::Db& db,
                      const config::Settings& settings,
                      std::chrono::milliseconds pollEvery = kStatusPollEvery);

// A fresh client carrying the newest active account, or nullopt when there is none.
std::optional<debridlink::Client> ClientWithActiveAccount(db::Db& db,
                                                          const config::Settings& settings);
// At start, after the migration: fills the empty `jobs` from download_jobs and follows again
// the jobs that were "downloading", with clients carrying the newest active account (none: they
// stay listed, unfollowed). Fails only when the rows cannot be read.
Status LoadJobs(JobTable& jobs, db::Db& db, const config::Settings& settings,
                std::chrono::milliseconds pollEvery = kStatusPollEvery);

// "/stream/{id}": the page whose video element plays the job's stream address; 404 "Stream non
// disponible" when there is no such job or no usable (http or https) address.
http::Handler HandleStreamPage(const JobTable& jobs);

// The stream page's text for `streamURL`, the address escaped for its place in the attribute,
// under a bar naming `fileName` ("Vidéo" when empty) with the way back to the downloads; empty
// when the address is not an http or https URL (it must never reach the page as script).
std::string StreamPage(std::string_view streamURL, std::string_view fileName = "");

}  // namespace download
