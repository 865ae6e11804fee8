// user_pages: the admins' page of the accounts ("/users"): the list of users with their role,
// a form that creates one, and per user a role change and a deletion. Only admins reach these
// routes (users::AdminOnly in the route table).
//   GET  "/users"              UsersPage(db)        fragment "users": "users" (ID, Username,
//                                                   Name, Email, Admin, You, LastAdmin)
//   POST "/users"              CreateFromPage(db)   form: username, name, email, password, role
//   POST "/users/{id}/role"    RoleFromPage(db)     form: role ("admin" or "member")
//   POST "/users/{id}/delete"  DeleteFromPage(db)
// Each form is sent by htmx and answered with the fragment as it now stands (a form sent
// without scripts is sent back to "/users" with 303). A refusal is a plain French text that
// says what to do: 400 for a missing e-mail or password, a password bcrypt cannot take or an
// unknown role; 409 for an e-mail that already has an account, and for the last admin, who can
// be neither made a member nor deleted; 404 for a user who no longer exists. An admin who makes
// themselves a member is sent to the dashboard, one who deletes their own account to the login.
// The rules are those of the user API (users.h), whose answers stay as they are.
// Threads: the handlers keep no state; they share only the database handle.
#pragma once

#include "db/db.h"
#include "platform/http/http.h"

namespace users {

http::Handler UsersPage(db::Db& db);
http::Handler CreateFromPage(db::Db& db);
http::Handler RoleFromPage(db::Db& db);
http::Handler DeleteFromPage(db::Db& db);

}  // namespace users
