// roles: who may manage the server. A user is an "admin" or a "member" (users.role); a row
// without a role (every row of a server installed before roles, and any row inserted without
// one) is an admin, so that no installed server loses its access. Any other text counts as a
// member: the lesser right. Admins manage users, save paths and Debrid-Link accounts; members
// watch, search, scan the existing save paths and download.
// AdminOnly wraps a guarded route: the request's session (the guard's "sid") must belong to an
// admin, else 403 with a French reason in plain text (a page or a fragment) or with the API's
// JSON error (kApi). The role is read from the table at every request, so a change of role
// counts at once; on an event loop the request is handed over first (it reads the table).
// Threads: no state; the Db must outlive the returned handlers.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace users
