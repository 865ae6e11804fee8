#include "users/users.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "login/sessions.h"
#include "platform/bcrypt/bcrypt.h"
#include "platform/decimal.h"
#include "platform/json/json_codec.h"
#include "platform/log/log.h"
#include "query/query.h"
#include "users/roles.h"

namespace users {
namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kEmptyBody = R"({"error": "Request body is empty"})";
constexpr std::string_view kBadType = R"({"error": "Content-Type must be application/json"})";
constexpr std::string_view kBadJSON = R"({"error": "Invalid JSON format"})";
constexpr std::string_view kNoEmail = R"({"error": "Email must not be empty"})";
constexpr std::string_view kNoPassword = R"({"error": "Password must not be empty"})";
constexpr std::string_view kBadRole = R"({"error": "Role must be admin or member"})";
constexpr std::string_view kLastAdmin = R"({"error": "The last admin must stay an admin"})";

void answer(http::ResponseWriter& w, int status, std::string_view body = "") {
  w.WriteHeader(status);
  if (!body.empty()) w.Write(body);
}

// A user as the log shows it, in field order and without the password: "{3 ana Ana a@x.org}".
// The texts are the client's own: control characters are escaped so none can start a line.
std::string describe(const models::User& u) {
  return logging::OneLine(
      logging::Concat("{", u.ID, " ", u.Username, " ", u.Name, " ", u.Email, "}"));
}

std::string describe(const std::vector<models::User>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + describe(list[i]);
  return out + "]";
}

// The exact media type is required: a charset parameter or another letter case is refused.
bool checkContentType(http::ResponseWriter& w, const http::Request& r) {
  if (r.headers.Get("Content-Type") == kJSON) return true;
  logging::Std("Content-Type invalide. Requis: application/json");
  answer(w, 415, kBadType);
  return false;
}

// The checks every request with a body passes first, in this order.
bool checkBody(http::ResponseWriter& w, const http::Request& r) {
  if (r.body.empty()) {
    logging::Std("Le corps de la requête est vide");
    answer(w, 400, kEmptyBody);
    return false;
  }
  return checkContentType(w, r);
}

bool decodeUser(http::ResponseWriter& w, const http::Request& r, models::User& into) {
  const Status decoded = json::Decode(r.body, into);
  if (decoded) return true;
  logging::Std("Erreur lors du décodage du JSON : ", decoded.error().message);
  answer(w, 400, kBadJSON);
  return false;
}

// An id given for a new account is used as its id, and ids are never reused: one past what
// every client reads exactly would use up the table's ids. Refused like a body that does not
// decode, and nothing is stored.
bool checkGivenID(http::ResponseWriter& w, const models::User& user) {
  const Status given = models::CheckGivenID(user.ID);
  if (given) return true;
  logging::Std("Erreur lors du décodage du JSON : ", given.error().message);
  answer(w, 400, kBadJSON);
  return false;
}

// An account without an e-mail or without a password could be entered by anyone who sends
// none: neither is ever stored.
bool checkEmail(http::ResponseWriter& w, const models::User& user) {
  if (!user.Email.empty()) return true;
  logging::Std("Erreur : e-mail vide");
  answer(w, 400, kNoEmail);
  return false;
}

bool checkPassword(http::ResponseWriter& w, const models::User& user) {
  if (!user.Password.empty()) return true;
  logging::Std("Erreur : mot de passe vide");
  answer(w, 400, kNoPassword);
  return false;
}

// A role named by the body must be one of the two; none (or "") is for the caller to fill in.
bool checkRole(http::ResponseWriter& w, const models::User& user) {
  if (user.Role.empty() || IsRole(user.Role)) return true;
  logging::Std("Erreur : rôle inconnu");
  answer(w, 400, kBadRole);
  return false;
}

// Whether an admin other than `id` exists: the last one may not go.
Result<bool> anotherAdmin(db::Db& db, std::uint64_t id) {
  const std::int64_t others = TRY(db::CountOf(
      db,
      "SELECT count(*) AS count FROM users WHERE id <> ? AND COALESCE(role, '') IN ('', 'admin')",
      {db::Value(static_cast<std::int64_t>(id))}));
  return others > 0;
}

constexpr std::string_view kLastAdminText = "the last admin must stay an admin";
Error lastAdmin() { return Fail(ErrorCode::Conflict, std::string(kLastAdminText)); }

// The route variable "id" as a decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseID(std::string_view text) {
  return decimal::Parse<std::int64_t>(text, decimal::Sign::kPlusOrMinus);
}

// The row whose ID is `id`; a negative id names no row, since IDs are unsigned.
Result<models::User> findUser(db::Db& db, const http::Request& r, std::int64_t id) {
  if (id < 0) return Fail(ErrorCode::NotFound, "record not found");
  auto q = query::Use(db);
  return q.User.WithContext(r.stop).Where(q.User.ID.Eq(static_cast<std::uint64_t>(id))).First();
}

}  // namespace

bool IsLastAdmin(const Error& error) { return error.message == kLastAdminText; }

Status Insert(db::Db& db, models::User& user) {
  // The database refuses a second row with the same e-mail.
  TRY(query::Use(db).User.Create(user));
  logging::Std("Utilisateur créé avec succès : ", describe(user));
  return {};
}

Status ChangeRole(db::Db& db, models::User& user, std::string_view role) {
  const bool demoted = IsAdmin(user) && role == kMember;
  user.Role = std::string(role);
  return db::InTransaction(db, [&](db::Db& tx) -> Status {
    if (demoted && !TRY(anotherAdmin(tx, user.ID))) return lastAdmin();
    return query::Use(tx).User.Save(user);
  });
}

Status Remove(db::Db& db, const models::User& user) {
  // The user's sessions go with the row: a later account given the same id must not inherit
  // them.
  TRY(db::InTransaction(db, [&](db::Db& tx) -> Status {
    if (IsAdmin(user) && !TRY(anotherAdmin(tx, user.ID))) return lastAdmin();
    TRY(query::Use(tx).User.Delete(user));
    return login::EndSessionsOf(tx, user.ID);
  }));
  logging::Std("Utilisateur delete avec succès : ", describe(user));
  return {};
}

PublicUser ToPublic(const models::User& user) {
  return PublicUser{user.ID, user.Username, user.Name, user.Email,
                    std::string(IsAdmin(user) ? kAdmin : kMember)};
}

http::Handler CreateUser(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    if (!checkBody(w, r)) return;
    models::User user;
    if (!decodeUser(w, r, user) || !checkGivenID(w, user)) return;
    if (!checkEmail(w, user) || !checkPassword(w, user) || !checkRole(w, user)) return;
    if (user.Role.empty()) user.Role = kAdmin;  // what the route made before roles
    auto hash = bcrypt::Hash(user.Password, bcrypt::kDefaultCost);
    if (!hash) {
      logging::Std("Erreur lors du hachage du mot de passe : ", hash.error().message);
      return answer(w, 500, R"({"error": "Failed to hash password"})");
    }
    user.Password = std::move(*hash);
    const Status created = Insert(db, user);
    if (!created) {
      logging::Std("Erreur lors de la création de l'utilisateur : ", created.error().message);
      return answer(w, 500, R"({"error": "Failed to create user"})");
    }
    answer(w, 200, R"({"message": "User created successfully"})");
  };
}

http::Handler UpdateUser(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    if (!checkBody(w, r)) return;
    const auto id = parseID(r.Var("id"));
    if (!id) return answer(w, 500);
    auto found = findUser(db, r, *id);
    if (!found) return answer(w, 500);
    models::User user = std::move(*found);
    logging::Std("Utilisateur update avec succès : ", describe(user));
    models::User in;
    if (!decodeUser(w, r, in)) return;
    if (!checkEmail(w, in) || !checkRole(w, in)) return;
    // No password, or an empty one, keeps the stored hash: storing the hash of an empty
    // password would open the account to anyone who sends none.
    if (!in.Password.empty()) {
      auto hash = bcrypt::Hash(in.Password, bcrypt::kDefaultCost);
      if (!hash) return answer(w, 500);
      user.Password = std::move(*hash);
    }
    // Whoever knew the old password, or owns the old address, is signed out with the change;
    // the session that makes it stays.
    const bool credentialsChange = !in.Password.empty() || in.Email != user.Email;
    user.Username = in.Username;  // a full replacement: missing members clear their field
    user.Name = in.Name;
    user.Email = in.Email;
    const bool demoted = IsAdmin(user) && in.Role == kMember;
    if (!in.Role.empty()) user.Role = in.Role;  // no role in the body keeps the stored one
    const Status saved = db::InTransaction(db, [&](db::Db& tx) -> Status {
      if (demoted && !TRY(anotherAdmin(tx, user.ID))) return lastAdmin();
      TRY(query::Use(tx).User.Save(user));
      if (!credentialsChange) return {};
      return login::EndOtherSessionsOf(tx, user.ID, r.ContextValue("sid"));
    });
    if (!saved) {
      return IsLastAdmin(saved.error()) ? answer(w, 409, kLastAdmin) : answer(w, 500);
    }
    answer(w, 200);
  };
}

http::Handler DeleteUser(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    if (!checkContentType(w, r)) return;  // the body is never read
    const auto id = parseID(r.Var("id"));
    if (!id) return answer(w, 500);
    auto found = findUser(db, r, *id);
    if (!found) return answer(w, 500);
    const Status deleted = Remove(db, *found);
    if (!deleted) {
      return IsLastAdmin(deleted.error()) ? answer(w, 409, kLastAdmin) : answer(w, 500);
    }
    answer(w, 200);
  };
}

http::Handler ReadAllUser(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", std::string(kJSON));
    auto all = query::Use(db).User.Find();
    if (!all) return answer(w, 500);
    logging::Std("Utilisateur read avec succès : ", describe(*all));
    std::vector<PublicUser> shown;
    shown.reserve(all->size());
    for (const auto& u : *all) shown.push_back(ToPublic(u));
    answer(w, 200, json::Encode(shown));
  };
}

http::Handler FindUserById(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    const auto id = parseID(r.Var("id"));
    logging::Std("Utilisateur ID avec succès : ", id.value_or(0));
    if (!id) return answer(w, 500);
    // A missing user, or a failed lookup, is answered with null rather than an error.
    const auto found = findUser(db, r, *id);
    logging::Std("Utilisateur read avec succès : ", found ? describe(*found) : "<nil>");
    answer(w, 200, found ? json::Encode(ToPublic(*found)) : "null\n");
  };
}

}  // namespace users
