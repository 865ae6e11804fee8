// login: POST "/api/login" and POST "/logout".
//
// The login checks an e-mail address and a password against the users table and, on success,
// starts a session (login/sessions.h), sets the session cookie "token" naming it and sends the
// htmx front end to "/dashboard". Every failure a client can cause is the same 401 "Invalid
// credentials"; an empty e-mail or password is refused before the table is read, and an unknown
// e-mail costs the same bcrypt check as a known one. Failed logins are throttled
// (login/throttle.h): a locked e-mail or client address gets 429 with Retry-After and no
// password check. The cookie is HttpOnly, SameSite=Lax, and Secure when the browser came over
// HTTPS (guard::OverHTTPS).
//
// The logout, behind the guard, ends the request's session, deletes the cookie and sends the
// browser to "/login": 303, or for an htmx request 200 with "Hx-Redirect: /login".
// Log lines show the request and the found account without their password fields.
// A session row is on disk before its answer goes out; logins that arrive together start their
// sessions in one commit (db/commit_group.h).
// Threads: the login handler owns its throttle (its own lock) and its commit group; both
// handlers share the Db (safe for concurrent use) and the settings, which must outlive them.
#pragma once

#include <string>

#include "db/db.h"
#include "models/models.h"
#include "platform/config/config.h"
#include "platform/http/http.h"

namespace login {

http::Handler LoginHandler(db::Db& db, const config::Settings& settings);
http::Handler LogoutHandler(db::Db& db, const config::Settings& settings);

// A user as the log lines show it, the password left out: "{0 alice Alice a@b.c}" and, with
// field names, "{ID:0 Username:alice Name:Alice Email:a@b.c}".
std::string Describe(const models::User& user);
std::string DescribeWithNames(const models::User& user);

}  // namespace login
