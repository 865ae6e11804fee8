// route: the one place that binds URLs to handlers. RoutesPublic fills the top-level table
// (routes reachable without a session); RoutesProtected fills the sub-table that main puts
// behind the access guard on the prefix "/". Registration order is dispatch order.
#pragma once

#include "db/db.h"
#include "download/download_jobs.h"
#include "platform/config/config.h"
#include "platform/http/http.h"
#include "platform/http/router.h"

namespace route {

void RoutesPublic(http::Router& table, db::Db& db, const config::Settings& settings);
// `jobs` is the process's job table, borrowed by the download handlers.
void RoutesProtected(http::Router& table, db::Db& db, const config::Settings& settings,
                     download::JobTable& jobs);

// "/healthz": 200 {"status":"ok"} when the database answers a read within a second, else 503
// {"status":"unavailable"}. Public, and never logged.
http::Handler Healthz(db::Db& db);

// "/stream": a Server-Sent Events stream of one numbered event a second.
void StreamHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace route
