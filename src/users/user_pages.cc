/*
 * Serves the list of accounts and the three forms that change it. A form's handler checks its
 * input, loads the row or looks for the address, and leaves the write to Insert, ChangeRole or
 * Remove; a failed step answers at once and ends the handler. After a change answerChange reads
 * the table again, so the fragment shows what is stored, not what was sent. Someone who gave up
 * their own rights or account goes elsewhere through sendTo.
 */
#include "users/user_pages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bcrypt/bcrypt.h"
#include "platform/decimal.h"
#include "query/query.h"
#include "renders/render.h"
#include "renders/template_data.h"
#include "users/roles.h"
#include "users/users.h"

namespace users {

// The user a session belongs to, as the page reads it.
struct SessionUser {
  std::int64_t userID = 0;
};

}  // namespace users

namespace record {

template <>
struct Table<users::SessionUser> {
  using R = users::SessionUser;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("user_id", "UserID", &R::userID)};
};

}  // namespace record

namespace users {
namespace {

using renders::Data;
using renders::Map;

constexpr std::string_view kLastAdminRefusal =
    "Refusé : c’est le dernier administrateur. Donnez d’abord le rôle administrateur à un autre "
    "compte.";
constexpr std::string_view kEmailTaken =
    "Refusé : cette adresse e-mail a déjà un compte. Choisissez-en une autre.";
constexpr std::string_view kNoEmail = "Saisissez l’adresse e-mail du compte.";
constexpr std::string_view kNoPassword = "Saisissez un mot de passe pour le compte.";
// The limit counts bytes, not characters: "é" takes two in UTF-8, so 36 of them fit and 37 do not.
constexpr std::string_view kBadPassword =
    "Ce mot de passe ne peut pas être enregistré : 72 octets au plus, sans caractère nul.";
constexpr std::string_view kBadRole = "Choisissez le rôle « Administrateur » ou « Membre ».";
constexpr std::string_view kGone =
    "Ce compte n’existe plus : il a sans doute été supprimé dans un autre onglet.";
constexpr std::string_view kFailed =
    "Le serveur n’a pas pu enregistrer ce changement. Réessayez dans un instant.";

// The id of the signed-in person's account; nullopt when the session names none any more.
std::optional<std::uint64_t> ownID(db::Db& db, const http::Request& r) {
  auto rows = db::Raw<SessionUser>(db, "SELECT user_id FROM sessions WHERE id = ?",
                                   {r.ContextValue("sid")});
  // A failed query counts as no account: the list is still shown, with no row marked as one's own.
  if (!rows || rows->empty()) return std::nullopt;
  return static_cast<std::uint64_t>(rows->front().userID);
}

// An empty you equals no ID, so no row is marked. LastAdmin needs both conditions: with one admin
// and two members, lastAdmin is true in all three calls, but only the admin's row gets it.
Data userData(const models::User& user, std::optional<std::uint64_t> you, bool lastAdmin) {
  const bool admin = IsAdmin(user);
  return Map({{"ID", Data(std::to_string(user.ID))},
              {"Username", renders::TextData(user.Username)},
              {"Name", renders::TextData(user.Name)},
              {"Email", renders::TextData(user.Email)},
              {"Admin", Data(admin)},
              {"You", Data(you == user.ID)},
              {"LastAdmin", Data(admin && lastAdmin)}});
}

// The fragment as the table stands now.
void answerPage(db::Db& db, http::ResponseWriter& w, http::Request& r) {
  auto q = query::Use(db);
  auto all = q.User.WithContext(r.stop).Order(q.User.ID.Asc()).Find();
  if (!all) return http::TextError(w, 500, kFailed);
  std::size_t admins = 0;
  for (const models::User& user : *all) admins += IsAdmin(user) ? 1 : 0;
  const std::optional<std::uint64_t> you = ownID(db, r);
  Data list(Data::type::list);
  for (const models::User& user : *all) list.push_back(userData(user, you, admins == 1));
  renders::renderPartial(w, "users", Map({{"users", std::move(list)}}));
}

// After a change: htmx gets the fragment; a form sent without scripts goes back to the page.
void answerChange(db::Db& db, http::ResponseWriter& w, http::Request& r) {
  // htmx sends this header with its requests. 303 makes the browser fetch the page with GET, so a
  // reload does not send the form again.
  if (!r.headers.Has("Hx-Request")) return http::Redirect(w, "/users", 303);
  answerPage(db, w, r);
}

// Where the person goes when the change took their own rights or account away.
void sendTo(http::ResponseWriter& w, const http::Request& r, std::string_view address) {
  if (!r.headers.Has("Hx-Request")) return http::Redirect(w, address, 303);
  // A 303 would be followed inside htmx's own request and the target page put in place of the
  // fragment; this header makes the browser itself go there.
  w.Header().Set("HX-Redirect", std::string(address));
  w.WriteHeader(200);
}

// The stored row the route's "id" names.
std::optional<models::User> userOf(db::Db& db, http::ResponseWriter& w, const http::Request& r) {
  // Text that is no unsigned number and an id without a row end in the same 404. On nullopt the
  // answer is already written, so the caller must only return.
  const auto id = decimal::Parse<std::uint64_t>(r.Var("id"));
  if (id) {
    auto q = query::Use(db);
    auto found = q.User.WithContext(r.stop).Where(q.User.ID.Eq(*id)).First();
    if (found) return std::move(*found);
  }
  http::TextError(w, 404, kGone);
  return std::nullopt;
}

void refuseFailure(http::ResponseWriter& w, const Error& error) {
  if (IsLastAdmin(error)) return http::TextError(w, 409, kLastAdminRefusal);
  http::TextError(w, 500, kFailed);
}

// What the creation form says is wrong, or "" when it holds an account.
std::string_view formProblem(const models::User& user, std::string_view role) {
  if (user.Email.empty()) return kNoEmail;
  if (user.Password.empty()) return kNoPassword;
  // An empty role is refused too: stored, it would count as an admin's.
  if (!IsRole(role)) return kBadRole;
  return {};
}

Result<bool> emailTaken(db::Db& db, const models::User& user) {
  auto q = query::Use(db);
  auto found = q.User.Where(q.User.Email.Eq(user.Email)).First();
  if (found) return true;
  // Not finding the row is the good case here; other errors go to the caller, so a failed query is
  // not taken for a free address.
  if (found.error().code == ErrorCode::NotFound) return false;
  return found.error();
}

}  // namespace

http::Handler UsersPage(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) { answerPage(db, w, r); };
}

http::Handler CreateFromPage(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    models::User user;
    user.Username = r.FormValue("username");
    user.Name = r.FormValue("name");
    user.Email = r.FormValue("email");
    user.Password = r.FormValue("password");
    const std::string role = r.FormValue("role");
    if (const std::string_view problem = formProblem(user, role); !problem.empty()) {
      return http::TextError(w, 400, problem);
    }
    user.Role = role;
    const Result<bool> taken = emailTaken(db, user);
    if (!taken) return http::TextError(w, 500, kFailed);
    if (*taken) return http::TextError(w, 409, kEmailTaken);
    // Hashing is slow on purpose, so it waits until the cheaper checks have passed.
    auto hash = bcrypt::Hash(user.Password, bcrypt::kDefaultCost);
    if (!hash) {
      // Invalid is the person's to correct, with another password; other errors are the server's.
      if (hash.error().code == ErrorCode::Invalid) return http::TextError(w, 400, kBadPassword);
      return http::TextError(w, 500, kFailed);
    }
    // Insert stores this field as it stands, so the hash must replace the typed text first.
    user.Password = std::move(*hash);
    // A second creation of the same address may have come in between: the table refuses it.
    if (!Insert(db, user)) return http::TextError(w, 500, kFailed);
    answerChange(db, w, r);
  };
}

http::Handler RoleFromPage(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    const std::string role = r.FormValue("role");
    if (!IsRole(role)) return http::TextError(w, 400, kBadRole);
    std::optional<models::User> user = userOf(db, w, r);
    if (!user) return;
    const Status changed = ChangeRole(db, *user, role);
    if (!changed) return refuseFailure(w, changed.error());
    // Someone who is now a member would be refused the list. The role is compared first, so a
    // promotion costs no session query.
    if (role == kMember && ownID(db, r) == user->ID) return sendTo(w, r, "/dashboard");
    answerChange(db, w, r);
  };
}

http::Handler DeleteFromPage(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    std::optional<models::User> user = userOf(db, w, r);
    if (!user) return;
    const bool own = ownID(db, r) == user->ID;  // read before the session goes with the row
    // Remove deletes the row and its sessions in one transaction: when it refuses the last admin,
    // both remain.
    const Status removed = Remove(db, *user);
    if (!removed) return refuseFailure(w, removed.error());
    if (own) return sendTo(w, r, "/login");
    answerChange(db, w, r);
  };
}

}  // namespace users
