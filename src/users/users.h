// users: the JSON API over the accounts of the users table (create, update, delete, list, read
// one). Every answer carries "Content-Type: application/json". Requests that carry a body must
// say exactly "application/json"; bodies are decoded into a User by the JSON codec's rules.
// Passwords are stored only as bcrypt hashes (cost 10, at most 72 bytes of password); no answer
// and no log line ever shows a password or a hash: answers carry id, username, name and email.
// No account ever has an empty e-mail or an empty password: a create without either, or an
// update without an e-mail, is refused with 400 and stores nothing. An update replaces
// username, name and email; it keeps the stored hash when the body has no password or an
// empty one, so that an update can never open an account to an empty password.
// Deleting a user ends their sessions in the same transaction. A change of password or e-mail
// ends every other session of that user (the one that made the change stays).
// Roles (users/roles.h): a create makes an admin unless its body says "role": "member"; an
// update changes the role only when its body names one; answers show it. Another "role" is
// refused with 400. The last admin can be neither deleted nor made a member (409), so the
// server is never left without anyone who can manage it. Only admins reach these routes.
// Threads: the handlers keep no state; they share only the database handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"
#include "models/models.h"
#include "platform/http/http.h"
#include "platform/record/record.h"
#include "platform/result.h"

namespace users {

http::Handler CreateUser(db::Db& db);    // POST "/api/user/create"
http::Handler UpdateUser(db::Db& db);    // PUT "/api/user/update/{id}"
http::Handler DeleteUser(db::Db& db);    // DELETE "/api/user/delete/{id}"
http::Handler ReadAllUser(db::Db& db);   // GET "/api/user/all/"
http::Handler FindUserById(db::Db& db);  // GET "/api/user/{id}"

// A user as answers show it: the account without its password hash.
struct PublicUser {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Name;
  std::string Email;
  std::string Role;  // "admin" or "member", never empty
};

PublicUser ToPublic(const models::User& user);

// The operations the API and the users page share. Each logs the API's line on success.
// Stores `user` (its Password already a hash) and sets its ID; fails when the e-mail is taken.
Status Insert(db::Db& db, models::User& user);
// Gives `user` (a stored row) the role `role` ("admin" or "member") and saves the row; fails
// (IsLastAdmin) when that would leave no admin.
Status ChangeRole(db::Db& db, models::User& user, std::string_view role);
// Deletes the stored row `user` and ends its sessions; fails (IsLastAdmin) for the last admin.
Status Remove(db::Db& db, const models::User& user);
bool IsLastAdmin(const Error& error);

}  // namespace users

template <>
struct record::Table<users::PublicUser> {
  using R = users::PublicUser;
  static constexpr std::string_view kRecord = "User";
  static constexpr std::string_view kName = "";  // travels as JSON only
  static constexpr auto kColumns =
      std::tuple{Member("ID", &R::ID).Json("id"), Member("Username", &R::Username).Json("username"),
                 Member("Name", &R::Name).Json("name"), Member("Email", &R::Email).Json("email"),
                 Member("Role", &R::Role).Json("role")};
};
