// "/healthz": whether the database answers and takes writes, for monitors and container health
// checks. It says
// nothing else (no version, no error text) because anyone may ask, and it writes no log line,
// because a monitor asks every few seconds.

#include <chrono>

#include "route/route.h"

namespace route {
namespace {

// A database that takes longer than this to answer counts as down: a monitor's own time limit
// is often a few seconds, and the statement's lock wait would otherwise run to five.
constexpr std::chrono::milliseconds kAnswerWithin{1000};

}  // namespace

http::Handler Healthz(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    // The write probe first: a lost file or a full disk is found without opening a connection.
    const bool up = db::ProbeWrite(db) && db::Ping(db, kAnswerWithin);
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(up ? 200 : 503);
    w.Write(up ? "{\"status\":\"ok\"}\n" : "{\"status\":\"unavailable\"}\n");
  };
}

}  // namespace route
