// downloads: the download page and its jobs fragment.
// "/downloads" renders the full page "roroderevoer_download" with "jobs" (every job of the table,
// copied out under each job's lock) and "paths" (all save paths); "/api/download/add" adds a
// job from the form ("link", "path_id") and, like "/api/download/all", answers the fragment
// "downloads_table" with "jobs". Jobs are only added here, never started.
// Threads: stateless; the handlers hold the process-long db::Db by reference.
#pragma once

#include "db/db.h"
#include "platform/http/http.h"

namespace renders {

http::Handler RoRoderevo2(db::Db& db);
http::Handler HandleAddJob(db::Db& db);
http::Handler HandleListJobsPartial();

}  // namespace renders
