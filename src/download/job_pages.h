// downloads: the download page and its jobs fragment.
// "/downloads" renders the full page "roroderevoer_download" with "jobs" (every job of the table,
// copied out under each job's lock, newest first) and "paths" (all save paths);
// "/api/download/add" has the job table add a job from the form ("link", "path_id") and, like
// "/api/download/all", answers the fragment "downloads_table" with "jobs". Jobs are only added
// here, never started. "/api/download/all?status=S" lists only the jobs in status S (the
// page's filter; an empty S lists them all) under a notice naming the filter.
// The page's bulk actions answer the same fragment (under the same filter, "status" of the form)
// with a notice of what they did (each job reaches the templates with one key more than its
// record, "Title": the file name the service gave, else JobTitle of its link):
// "/api/download/delete-finished" deletes every "downloaded" job, "/api/download/restart-failed"
// starts every job in "error" again (400 "Aucun compte actif" without an active account).
// Threads: stateless; the handlers hold the process-long job table and db::Db by reference.
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "download/download_jobs.h"
#include "platform/config/config.h"
#include "platform/http/http.h"

namespace download {

http::Handler RoRoderevo2(const JobTable& jobs, db::Db& db);
// With "start" = "1" (or "on") in the form, the jobs added are started at once; without an
// active account they stay "added" and the fragment gets "noAccount".
http::Handler HandleAddJob(JobTable& jobs, db::Db& db, const config::Settings& settings);
http::Handler HandleListJobsPartial(const JobTable& jobs);
http::Handler HandleDeleteFinishedJobs(JobTable& jobs, db::Db& db);
http::Handler HandleRestartFailedJobs(JobTable& jobs, db::Db& db, const config::Settings& settings);

// The name a person knows a job by: the last segment of its link's path, percent-decoded
// ("https://h/films/Big%20Buck.mkv" -> "Big Buck.mkv"); the host when the path is empty; the link
// itself when it is no "scheme://host/path" address (a magnet link, plain text).
std::string JobTitle(std::string_view link);

}  // namespace download
