#include "users/roles.h"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace users {
namespace {

// The role of a session's user, read by column name.
struct SessionRole {
  std::string role;
};

constexpr std::string_view kPageRefusal =
    "Accès refusé : cette page est réservée aux administrateurs";
constexpr std::string_view kApiRefusal = R"({"error": "Admin role required"})";

bool roleIsAdmin(std::string_view role) { return role.empty() || role == kAdmin; }

void refuse(http::ResponseWriter& w, Refusal refusal) {
  if (refusal == Refusal::kApi) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    w.Write(kApiRefusal);
    return;
  }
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
  return !rows.empty() && roleIsAdmin(rows.front().role);
}

http::Handler AdminOnly(db::Db& db, Refusal refusal, http::Handler next) {
  return [&db, refusal, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (w.OnLoop()) return w.HandOver();
    const Result<bool> admin = SessionIsAdmin(db, r.ContextValue("sid"));
    if (!admin) return http::TextError(w, 500, "Erreur interne");
    if (!*admin) return refuse(w, refusal);
    next(w, r);
  };
}

}  // namespace users
