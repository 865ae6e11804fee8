#include "login/sessions.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "login/records.h"

namespace login {
namespace {

// What the guard reads of a session, by the columns' names.
struct Times {
  std::int64_t expiresAt = 0;
  std::int64_t lastSeenAt = 0;
};

}  // namespace
}  // namespace login

namespace record {
template <>
struct Table<login::Times> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("expires_at", "ExpiresAt", &login::Times::expiresAt),
                 Col("last_seen_at", "LastSeenAt", &login::Times::lastSeenAt)};
};
}  // namespace record

namespace login {
namespace {

constexpr std::size_t kIDBytes = 16;

Result<std::string> newSessionID() {
  std::array<unsigned char, kIDBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(ErrorCode::Internal, "no random source for a session id");
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string id;
  id.reserve(2 * kIDBytes);
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

// A user agent is the client's text: kept to a bounded length, cut on a character boundary.
std::string boundedUserAgent(std::string_view userAgent) {
  if (userAgent.size() <= kUserAgentBytes) return std::string(userAgent);
  std::size_t end = kUserAgentBytes;
  while (end > 0 && (static_cast<unsigned char>(userAgent[end]) & 0xC0) == 0x80) --end;
  return std::string(userAgent.substr(0, end));
}

// What this process knows of sessions without reading the table: those it started or found
// live (with their expiry), and those it ended. A session never comes back once ended (ids are
// random and never reused), so that answer holds for good, across every database the process
// opens: it lets the body allowance, which must not read the table, refuse an ended session at
// once and trust a live one whatever was committed since. Bounded: past kMaxIDs of a kind the
// oldest are forgotten (a forgotten live session is unknown until the guard checks it again; a
// forgotten ended one is still refused by the guard, which reads the table).
class SessionBook {
 public:
  void Live(std::string_view sessionID, std::int64_t expiresAt) {
    std::lock_guard lock(mu_);
    if (ended_.contains(sessionID)) return;
    if (live_.insert_or_assign(std::string(sessionID), expiresAt).second) {
      liveOrder_.emplace_back(sessionID);
      if (liveOrder_.size() > kMaxIDs) {
        live_.erase(liveOrder_.front());
        liveOrder_.pop_front();
      }
    }
  }

  void Ended(std::string_view sessionID) {
    std::lock_guard lock(mu_);
    if (const auto it = live_.find(sessionID); it != live_.end()) it->second = kEnded;
    if (!ended_.insert(std::string(sessionID)).second) return;
    endedOrder_.emplace_back(sessionID);
    if (endedOrder_.size() > kMaxIDs) {
      ended_.erase(endedOrder_.front());
      endedOrder_.pop_front();
    }
  }

  guard::SessionStanding Standing(std::string_view sessionID, std::int64_t now) const {
    std::lock_guard lock(mu_);
    if (ended_.contains(sessionID)) return guard::SessionStanding::kEnded;
    const auto it = live_.find(sessionID);
    if (it == live_.end()) return guard::SessionStanding::kUnknown;
    return it->second >= now ? guard::SessionStanding::kLive : guard::SessionStanding::kEnded;
  }

  bool HasEnded(std::string_view sessionID) const {
    std::lock_guard lock(mu_);
    return ended_.contains(sessionID);
  }

 private:
  static constexpr std::size_t kMaxIDs = 1 << 16;
  static constexpr std::int64_t kEnded = std::numeric_limits<std::int64_t>::min();
  // Guards every member below; held for one insertion or one look-up, never across a read.
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> live_;  // id -> expiry (kEnded once ended)
  std::deque<std::string> liveOrder_;
  std::set<std::string, std::less<>> ended_;
  std::deque<std::string> endedOrder_;
};

SessionBook& book() {
  static SessionBook sessions;
  return sessions;
}

// The ids of the sessions a statement selects ("SELECT id FROM sessions …"), read by name.
Result<std::vector<std::string>> idsOf(db::Db& db, std::string_view sql, const db::Args& args) {
  const std::vector<Session> rows = TRY(db::Raw<Session>(db, sql, args));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Session& row : rows) ids.push_back(row.ID);
  return ids;
}

// Deletes the sessions a condition names and remembers them as ended.
Status endWhere(db::Db& db, std::string_view condition, const db::Args& args) {
  const std::vector<std::string> ids =
      TRY(idsOf(db, std::string("SELECT id FROM sessions WHERE ").append(condition), args));
  if (ids.empty()) return {};
  for (const std::string& id : ids) book().Ended(id);
  TRY(db.Exec(std::string("DELETE FROM sessions WHERE ").append(condition), args));
  return {};
}

}  // namespace

Result<std::string> StartSession(db::Db& db, std::uint64_t userID, std::string_view userAgent,
                                 std::int64_t now, std::int64_t expiresAt) {
  // Purging here keeps the table small without a task of its own: logins are rare.
  (void)db.Exec("DELETE FROM sessions WHERE expires_at < ?", {now});
  Session session;
  session.ID = TRY(newSessionID());
  session.UserID = userID;
  session.CreatedAt = now;
  session.ExpiresAt = expiresAt;
  session.LastSeenAt = now;
  session.UserAgent = boundedUserAgent(userAgent);
  TRY(db::Create(db, session));
  book().Live(session.ID, expiresAt);
  // The newest kMaxSessionsPerUser stay; a thousand logins cannot leave a thousand live tokens.
  const auto user = static_cast<std::int64_t>(userID);
  TRY(endWhere(db,
               "user_id = ? AND id NOT IN (SELECT id FROM sessions WHERE user_id = ? "
               "ORDER BY created_at DESC, rowid DESC LIMIT ?)",
               {user, user, static_cast<std::int64_t>(kMaxSessionsPerUser)}));
  return session.ID;
}

namespace {

// The times of a session whose user still exists. The statement ends here: a write while it
// still held its read lock would wait on it.
std::optional<Times> liveTimes(db::Db& db, std::string_view sessionID) {
  const auto rows = db::Raw<Times>(
      db,
      "SELECT sessions.expires_at AS expires_at, sessions.last_seen_at AS last_seen_at"
      " FROM sessions JOIN users ON users.id = sessions.user_id WHERE sessions.id = ?",
      {std::string(sessionID)});
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// The times of a live session from the table, the session marked seen when that is due; nullopt
// when it is unknown, expired or its user is gone.
std::optional<Times> checkInTable(db::Db& db, std::string_view sessionID, std::int64_t now) {
  std::optional<Times> times = liveTimes(db, sessionID);
  if (!times || times->expiresAt < now) return std::nullopt;
  if (now - times->lastSeenAt >= kSeenEverySeconds) {
    // A failed mark is logged by the database layer and changes nothing else.
    (void)db.Exec("UPDATE sessions SET last_seen_at = ? WHERE id = ?",
                  {now, std::string(sessionID)});
    times->lastSeenAt = now;
  }
  return times;
}

// Sessions the table showed live, kept so that the guard does not read the table for every
// request of a busy page (a read transaction per request was a fifth of a guarded request's
// cost under load). A kept answer holds only while no write has been committed on the file since
// the read it came from, by any process: a logout, a user's deletion, anything. So an ended session
// is refused at the very next request, and an expiry is checked against the kept time.
class LiveSessions {
 public:
  bool Check(db::Db& db, std::string_view sessionID, std::int64_t now) {
    const std::optional<std::uint64_t> commits = db.Commits();
    if (!commits) return checkInTable(db, sessionID, now).has_value();
    if (const std::optional<bool> known = fromKept(sessionID, *commits, now)) return *known;
    // Counted before the read: a commit that the read may not have seen changes the count.
    const std::optional<Times> times = checkInTable(db, sessionID, now);
    if (!times) return false;
    keep(sessionID, *times, *commits);
    return true;
  }

  // What Check would answer, when it would answer from the kept sessions alone (no read, no
  // "seen" mark due); nullopt otherwise.
  std::optional<bool> Known(db::Db& db, std::string_view sessionID, std::int64_t now) {
    const std::optional<std::uint64_t> commits = db.Commits();
    if (!commits) return std::nullopt;
    return fromKept(sessionID, *commits, now);
  }

 private:
  std::optional<bool> fromKept(std::string_view sessionID, std::uint64_t commits,
                               std::int64_t now) {
    const std::optional<Times> kept = find(sessionID, commits);
    if (!kept || now - kept->lastSeenAt >= kSeenEverySeconds) return std::nullopt;
    return kept->expiresAt >= now;
  }

  struct Kept {
    Times times;
    std::uint64_t commits = 0;  // the count before the read that found them
  };
  // Kept sessions at most: past it the oldest answers go all at once, to be read again.
  static constexpr std::size_t kMaxKept = 4096;

  std::optional<Times> find(std::string_view sessionID, std::uint64_t commits) {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(sessionID);
    if (it == kept_.end()) return std::nullopt;
    if (it->second.commits != commits) {
      kept_.erase(it);
      return std::nullopt;
    }
    return it->second.times;
  }

  void keep(std::string_view sessionID, const Times& times, std::uint64_t commits) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.insert_or_assign(std::string(sessionID), Kept{times, commits});
    book().Live(sessionID, times.expiresAt);
  }

  std::mutex mu_;  // guards kept_; held for one look-up or one insertion, never across a read
  std::map<std::string, Kept, std::less<>> kept_;  // key: session id
};

}  // namespace

bool SessionIsLive(db::Db& db, std::string_view sessionID, std::int64_t now) {
  return checkInTable(db, sessionID, now).has_value();
}

Status EndSession(db::Db& db, std::string_view sessionID) {
  book().Ended(sessionID);
  TRY(db.Exec("DELETE FROM sessions WHERE id = ?", {std::string(sessionID)}));
  return {};
}

Status EndSessionsOf(db::Db& db, std::uint64_t userID) {
  return endWhere(db, "user_id = ?", {static_cast<std::int64_t>(userID)});
}

Status EndOtherSessionsOf(db::Db& db, std::uint64_t userID, std::string_view keptSessionID) {
  return endWhere(db, "user_id = ? AND id <> ?",
                  {static_cast<std::int64_t>(userID), std::string(keptSessionID)});
}

bool SessionEnded(std::string_view sessionID) { return book().HasEnded(sessionID); }

SessionChecks CheckSessionsFromMemory(db::Db& db, const tasks::Clock& clock) {
  auto live = std::make_shared<LiveSessions>();
  const auto now = [&clock] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  };
  return {
      [&db, live, now](std::string_view sessionID) { return live->Check(db, sessionID, now()); },
      [&db, live, now](std::string_view sessionID) { return live->Known(db, sessionID, now()); },
      [now](std::string_view sessionID) { return book().Standing(sessionID, now()); }};
}

guard::SessionCheck CheckSessions(db::Db& db, const tasks::Clock& clock) {
  return CheckSessionsFromMemory(db, clock).check;
}

}  // namespace login
