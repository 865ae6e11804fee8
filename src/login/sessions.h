// sessions: the server side of a login, kept as rows of `sessions` (login/records.h).
// StartSession records a new session and gives its id, 128 random bits in hexadecimal; it also
// purges the rows that have expired, so the table holds little more than the live sessions.
// SessionIsLive tells whether an id names a session that has not expired and whose user still
// exists; it marks the session seen, at most once a minute so a busy page costs no write per
// request. EndSession ends one session (a logout); EndSessionsOf ends every session of a user
// and joins the caller's transaction when given the Db of one (a user's deletion).
// Threads: no state of their own but CheckSessions' (below); the Db makes concurrent use safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "guard/guard.h"
#include "platform/result.h"

namespace login {

inline constexpr std::int64_t kSeenEverySeconds = 60;

Result<std::string> StartSession(db::Db& db, std::uint64_t userID, std::string_view userAgent,
                                 std::int64_t now, std::int64_t expiresAt);
bool SessionIsLive(db::Db& db, std::string_view sessionID, std::int64_t now);
Status EndSession(db::Db& db, std::string_view sessionID);
Status EndSessionsOf(db::Db& db, std::uint64_t userID);

// The guard's question at the current time. A session it found live is not read from the table
// again until the process commits a write (any: a logout, a user's deletion), a minute has
// passed (it is then marked seen), or it is past its expiry.
// Threads: the check may be called from any number of threads at once; its own lock guards only
// the sessions it keeps, never held while the table is read.
// `clock` gives the current time in Unix seconds (the system's when empty).
guard::SessionCheck CheckSessions(db::Db& db, std::function<std::int64_t()> clock = {});

// The same check, with what it can tell from the sessions it keeps alone (for the guard on an
// event loop): live or not when Check would answer without reading the table or marking the
// session seen, nullopt otherwise. Both share the kept sessions.
struct SessionChecks {
  guard::SessionCheck check;
  guard::KnownSession known;
};
SessionChecks CheckSessionsFromMemory(db::Db& db, std::function<std::int64_t()> clock = {});

}  // namespace login
