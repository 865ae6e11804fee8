// sessions: the server side of a login, kept as rows of `sessions` (login/records.h).
// StartSession records a new session and gives its id, 128 random bits in hexadecimal; it also
// purges the rows that have expired, so the table holds little more than the live sessions.
// SessionIsLive tells whether an id names a session that has not expired and whose user still
// exists; it marks the session seen, at most once a minute so a busy page costs no write per
// request. A user holds at most kMaxSessionsPerUser live sessions: StartSession ends the oldest
// past it. EndSession ends one session (a logout); EndSessionsOf ends every session of a user,
// EndOtherSessionsOf all but one (a password or e-mail change); both join the caller's
// transaction when given the Db of one. Sessions ended so are remembered by the process
// (SessionEnded), so that what must not read the table (the body allowance) refuses them too.
// Threads: no state of their own but CheckSessions' (below); the Db makes concurrent use safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "guard/guard.h"
#include "platform/result.h"
#include "platform/tasks/clock.h"

namespace login {

inline constexpr std::int64_t kSeenEverySeconds = 60;
// Live sessions one user holds at most; a new one ends the oldest past it.
inline constexpr std::size_t kMaxSessionsPerUser = 20;

Result<std::string> StartSession(db::Db& db, std::uint64_t userID, std::string_view userAgent,
                                 std::int64_t now, std::int64_t expiresAt);
bool SessionIsLive(db::Db& db, std::string_view sessionID, std::int64_t now);
Status EndSession(db::Db& db, std::string_view sessionID);
Status EndSessionsOf(db::Db& db, std::uint64_t userID);
// Every session of the user but `keptSessionID` (the one that changed the password or e-mail;
// "" keeps none).
Status EndOtherSessionsOf(db::Db& db, std::uint64_t userID, std::string_view keptSessionID);
// Whether this process has ended the session (or seen it ended), from memory.
bool SessionEnded(std::string_view sessionID);

// The guard's question at the current time. A session it found live is not read from the table
// again until a write is committed on the file (any, by any process: a logout, a user's
// deletion), a minute has passed (it is then marked seen), or it is past its expiry.
// Threads: the check may be called from any number of threads at once; its own lock guards only
// the sessions it keeps, never held while the table is read.
// `clock` gives the current time (the system's by default); it must outlive the check.
guard::SessionCheck CheckSessions(db::Db& db, const tasks::Clock& clock = tasks::SystemClock());

// The same check, with what it can tell from the sessions it keeps alone (for the guard on an
// event loop): live or not when Check would answer without reading the table or marking the
// session seen, nullopt otherwise. Both share the kept sessions.
// `standing` tells the body allowance, from memory, whether the session was found live by this
// process and has not ended since.
struct SessionChecks {
  guard::SessionCheck check;
  guard::KnownSession known;
  guard::SessionStandingOf standing;
};
SessionChecks CheckSessionsFromMemory(db::Db& db, const tasks::Clock& clock = tasks::SystemClock());

}  // namespace login
