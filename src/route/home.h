// home: the dashboard, the page a person lands on after the login, and its live part. It shows
// every feature at once (films, downloads, accounts, disks), so it belongs to none of them.
//   "/dashboard"           Dashboard(db, catalog)  full page "dashboard": "paths" (the save
//                          paths), "filmCount", "recent" (the films added last, newest first:
//                          ID, Title, Year, Poster), "accounts" (the linked Debrid-Link accounts:
//                          Username, Host, IsActive, Linked) and "noAccount"
//   "/dashboard/activity"  DashboardActivity(…)    fragment "dashboard_activity": "downloads"
//                          (the jobs not yet finished: ID, Name, Status, Label), "scans" (the
//                          scans running: Name, Current, Seen), "space" (each save path's
//                          disk: Name, Path, Free, Total, Used, Low, Missing) and "busy" (a
//                          download or a scan runs, so the page asks again a few seconds later)
// The page's part is kept until a write is committed on the file (db::KeptRead), so it may be
// answered on an event loop; the live part reads the job table, the scans and the disks at each
// request, on a handler thread. Every section has an empty state saying what to do next.
// Threads: the handlers keep no state but the kept read (safe from any thread); the Db, the
//   catalog and the job table outlive them.
#pragma once

#include "db/db.h"
#include "download/download_jobs.h"
#include "library/catalog.h"
#include "platform/http/http.h"

namespace route {

http::Handler Dashboard(db::Db& db, const library::Catalog& catalog);
http::Handler DashboardActivity(db::Db& db, const download::JobTable& jobs,
                                library::Catalog& catalog);

}  // namespace route
