/*
 * Decides whether a request's session belongs to an admin, and answers 403 when it does not.
 * WithRole goes first: it takes the answer from SeenRoles or from SessionIsAdmin's query and
 * leaves it in the request context, where AdminOnly finds it and needs no query of its own.
 * SeenRoles is the shared state, valid for a single commit count. On an event loop neither wrapper
 * queries: both hand the request over before anything is written.
 */
#include "users/roles.h"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "guard/guard.h"
#include "platform/http/recorder.h"
#include "renders/render.h"

namespace users {
namespace {

// The role of a session's user, read by column name.
struct SessionRole {
  std::string role;
};

constexpr std::string_view kPageRefusal =
    "Accès refusé : cette page est réservée aux administrateurs";
constexpr std::string_view kApiRefusal = R"({"error": "Admin role required"})";

// Compared exactly: "" and "admin" give true, while "Admin" or "member" gives false.
bool roleIsAdmin(std::string_view role) { return role.empty() || role == kAdmin; }

// A person who opened the page gets the reason inside the layout, with the way back.
void refusePage(http::ResponseWriter& w) {
  // Rendered into a recorder, not into w, so that a failed render can still be replaced by plain
  // text and the status can be 403.
  http::ResponseRecorder page;
  renders::renderTemplate(page, "forbidden",
                          renders::Map({{"reason", renders::Data(std::string(kPageRefusal))}}));
  if (page.code != 0 && page.code != 200) return http::TextError(w, 403, kPageRefusal);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(403);
  w.Write(page.body);
}

void refuse(http::ResponseWriter& w, const http::Request& r, Refusal refusal) {
  if (refusal == Refusal::kApi) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    w.Write(kApiRefusal);
    return;
  }
  if (guard::IsBrowserNavigation(r)) return refusePage(w);
  http::TextError(w, 403, kPageRefusal);
}

}  // namespace
}  // namespace users

namespace record {
template <>
struct Table<users::SessionRole> {
  using R = users::SessionRole;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("role", "Role", &R::role)};
};
}  // namespace record

namespace users {

bool IsAdmin(const models::User& user) { return roleIsAdmin(user.Role); }

bool IsRole(std::string_view role) { return role == kAdmin || role == kMember; }

Result<bool> SessionIsAdmin(db::Db& db, std::string_view sessionID) {
  const auto rows =
      TRY(db::Raw<SessionRole>(db,
                               "SELECT COALESCE(users.role, '') AS role FROM sessions"
                               " JOIN users ON users.id = sessions.user_id WHERE sessions.id = ?",
                               {db::Value(std::string(sessionID))}));
  // The emptiness test comes first: an unknown session, or one whose user the join no longer
  // finds, has no row and is no admin, whereas an empty role in an existing row is one.
  return !rows.empty() && roleIsAdmin(rows.front().role);
}

http::Handler AdminOnly(db::Db& db, Refusal refusal, http::Handler next) {
  return [&db, refusal, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string role = r.ContextValue("role");
    if (!role.empty()) {  // WithRole has found it
      if (role != kAdmin) return refuse(w, r, refusal);
      return next(w, r);
    }
    if (w.OnLoop()) return w.HandOver();
    const Result<bool> admin = SessionIsAdmin(db, r.ContextValue("sid"));
    if (!admin) return http::TextError(w, 500, "Erreur interne");
    if (!*admin) return refuse(w, r, refusal);
    next(w, r);
  };
}

std::optional<bool> SeenRoles::Find(std::uint64_t commits, const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  if (commits != commits_) return std::nullopt;
  const auto it = admins_.find(sessionID);
  if (it == admins_.end()) return std::nullopt;
  return it->second;
}

void SeenRoles::Keep(std::uint64_t commits, const std::string& sessionID, bool admin) {
  std::lock_guard lock(mu_);
  // A full map is dropped whole: at 4096 sessions the next call leaves one. A thread that counted
  // 7 and comes after one that kept 8 sets the count back to 7; a Find with 8 then misses and the
  // table is read again.
  if (commits != commits_ || admins_.size() >= kMostKept) {
    admins_.clear();
    commits_ = commits;
  }
  admins_[sessionID] = admin;
}

namespace {

// The session's role; nullopt when the request must go to a handler thread to read it.
std::optional<bool> roleOf(db::Db& db, SeenRoles& seen, http::ResponseWriter& w,
                           const std::string& sessionID) {
  // Counted before the read: a commit the read may have missed changes the count.
  const std::optional<std::uint64_t> commits = db.Commits();
  if (commits) {
    if (const std::optional<bool> known = seen.Find(*commits, sessionID)) return known;
  }
  // Tested after the lookup, so that a loop can answer for a session already seen.
  if (w.OnLoop()) return std::nullopt;
  const Result<bool> admin = SessionIsAdmin(db, sessionID);
  if (!admin) return false;  // shown as a member's; AdminOnly refuses
  // A failed read returned above without being kept, so the next request tries again.
  if (commits) seen.Keep(*commits, sessionID, *admin);
  return *admin;
}

}  // namespace

http::Handler WithRole(db::Db& db, std::shared_ptr<SeenRoles> seen, http::Handler next) {
  return [&db, seen = std::move(seen), next = std::move(next)](http::ResponseWriter& w,
                                                               http::Request& r) {
    const std::optional<bool> admin = roleOf(db, *seen, w, r.ContextValue("sid"));
    if (!admin) return w.HandOver();
    r.context["role"] = std::string(*admin ? kAdmin : kMember);
    // Named, so that it lives until next has returned; a temporary would end before the page is
    // rendered.
    const renders::ForViewer viewer(renders::Map({{"viewerIsAdmin", renders::Data(*admin)}}));
    next(w, r);
  };
}

}  // namespace users
