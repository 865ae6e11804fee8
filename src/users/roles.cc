#include "users/roles.h"

#include <utility>

namespace users {
namespace {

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

bool IsAdmin(const models::User& user) { return roleIsAdmin(user.Role); }

bool IsRole(std::string_view role) { return role == kAdmin || role == kMember; }

Result<bool> SessionIsAdmin(db::Db& db, std::string_view sessionID) {
  auto st = TRY(db.Prepare(
      "SELECT COALESCE(users.role, '') FROM sessions JOIN users ON users.id = sessions.user_id "
      "WHERE sessions.id = ?"));
  TRY(st.Bind(1, std::string(sessionID)));
  if (!TRY(st.Step())) return false;
  return roleIsAdmin(st.Text(0));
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
