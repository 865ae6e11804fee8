// roles: who may manage the server. A user is an "admin" or a "member" (users.role); a row
// without a role (every row of a server installed before roles, and any row inserted without
// one) is an admin, so that no installed server loses its access. Any other text counts as a
// member: the lesser right. Admins manage users, save paths and Debrid-Link accounts; members
// watch, search, scan the existing save paths and download.
// AdminOnly wraps a guarded route: the request's session (the guard's "sid") must belong to an
// admin, else 403: with the API's JSON error (kApi); for a page or a fragment, with a French
// reason, as a page in the layout for a browser navigation (template "forbidden") and as plain
// text for the rest (htmx, scripts). It takes the role WithRole found; without one it reads it
// from the table (on an event loop the request is then handed over first).
// WithRole wraps every guarded route: it finds the role of the request's session, puts it under
// the request context key "role" ("admin" or "member", which AdminOnly then reads) and renders
// the route's pages for that person (renders::ForViewer with "viewerIsAdmin"), so that the
// navigation and the pages offer members nothing they may not do. On an event loop it answers
// from the roles it has seen while no write has been committed since (db::Db::Commits), else
// hands the request over; a change of role, by this process or any other, counts at the next
// request. A session whose role cannot be read is shown as a member's.
// Threads: AdminOnly keeps no state; the roles WithRole has seen are shared by every route
// given the same SeenRoles, under its own lock. The Db must outlive the returned handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/db.h"
#include "models/models.h"
#include "platform/http/http.h"
#include "platform/result.h"

namespace users {

inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kMember = "member";

bool IsAdmin(const models::User& user);
// Whether `role` may be stored: "admin" or "member".
bool IsRole(std::string_view role);

// Whether the session `sessionID` belongs to an admin; false for an unknown session.
Result<bool> SessionIsAdmin(db::Db& db, std::string_view sessionID);

enum class Refusal { kPage, kApi };
http::Handler AdminOnly(db::Db& db, Refusal refusal, http::Handler next);

// The roles of the sessions seen since the last commit on the file: the role of a session is
// read again once anything has been written (any table: a role may have changed).
class SeenRoles {
 public:
  // Whether the session is an admin's, as seen at `commits`; nullopt when not seen since.
  std::optional<bool> Find(std::uint64_t commits, const std::string& sessionID) const;
  void Keep(std::uint64_t commits, const std::string& sessionID, bool admin);

 private:
  static constexpr std::size_t kMostKept = 4096;  // sessions, beyond which all are read again
  mutable std::mutex mu_;                         // guards commits_ and admins_
  std::uint64_t commits_ = 0;
  std::unordered_map<std::string, bool> admins_;
};

http::Handler WithRole(db::Db& db, std::shared_ptr<SeenRoles> seen, http::Handler next);

}  // namespace users
