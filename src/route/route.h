// route: the one place that binds URLs to handlers, as one table (Routes) of every route with
// its method and whether the access guard covers it. Register builds the router from it: the
// public routes first, in table order, then a sub-table on the prefix "/" behind the guard with
// the guarded routes, in table order. Within each half, registration order is dispatch order.
// Adding a route is one line of the table in route.cc; the router and guard tests read the same
// table, so a route cannot be added without them seeing it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "debridlink/link_attempts.h"
#include "download/download_jobs.h"
#include "library/catalog.h"
#include "media/media.h"
#include "platform/config/config.h"
#include "platform/http/http.h"
#include "platform/http/router.h"

namespace route {

// Whether a route sits behind the access guard.
enum class Access { kPublic, kGuarded };

// What the handlers are built from: the process's handle, settings, job table, film library and
// record of account-linking attempts and the films' playback, all of which outlive the router.
struct Deps {
  db::Db& db;
  const config::Settings& settings;
  download::JobTable& jobs;
  library::Catalog& catalog;
  debridlink::LinkAttempts& linkAttempts;
  media::Media& media;
};

struct Route {
  std::string_view pattern;  // "{id}" matches one segment; a prefix route matches the beginning
  std::string_view method;   // "" admits every method
  Access access;
  http::Handler (*make)(const Deps&);
  bool prefix = false;
  // Never blocks (no database, no outside service): the server may answer it on its event loop.
  bool quick = false;
  // Answers from memory when it can, and hands over otherwise (http::ResponseWriter::OnLoop):
  // the server tries it on its event loop first.
  bool fromMemory = false;
};

// Every route of the application, public and guarded.
const std::vector<Route>& Routes();

// Fills `table` from Routes() as described above; `handlerFor` gives each route its handler
// (tests give stand-ins that name the route).
void Register(http::Router& table, http::Middleware guard,
              const std::function<http::Handler(const Route&)>& handlerFor);
// The application's router: each route with the handler its `make` builds from `deps`. A
// request that may write (any method but GET and HEAD) to a route that may use the database
// (not `quick`) is answered 503 with the plain text "Base de données indisponible" once the
// database file has been found removed or replaced (db::Db::CheckFile, run here first), so
// that nothing is accepted that could not be kept.
void Register(http::Router& table, http::Middleware guard, const Deps& deps);

// "/healthz": 200 {"status":"ok"} when a write could be made to the database now
// (db::ProbeWrite) and it answers a read within a second, else 503 {"status":"unavailable"}.
// Public, and never logged.
http::Handler Healthz(db::Db& db);

// "/stream": a Server-Sent Events stream of one numbered event a second.
void StreamHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace route
