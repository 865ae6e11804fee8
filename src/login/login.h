// login: POST "/api/login". Checks an e-mail address and a password against the users table
// and, on success, sets the session cookie "token" and sends the htmx front end to
// "/dashboard". Every failure a client can cause is the same 401 "Invalid credentials"; an
// empty e-mail or password is refused before the table is read.
// Log lines show the request and the found account without their password fields.
// Threads: no state; the handler shares only the Db (safe for concurrent use) and the settings,
// both of which must outlive it. Nothing is written to the database.
#pragma once

#include <string>

#include "db/db.h"
#include "models/models.h"
#include "platform/config/config.h"
#include "platform/http/http.h"

namespace login {

http::Handler LoginHandler(db::Db& db, const config::Settings& settings);

// A user as the log lines show it, the password left out: "{0 alice Alice a@b.c}" and, with
// field names, "{ID:0 Username:alice Name:Alice Email:a@b.c}".
std::string Describe(const models::User& user);
std::string DescribeWithNames(const models::User& user);

}  // namespace login
