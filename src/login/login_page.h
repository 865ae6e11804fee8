// login_page: "/login", the login form: the full page "login", rendered without data whatever
// the request (method, query, body). The form posts to "/api/login" (login.h).
// Threads: stateless.
#pragma once

#include "platform/http/http.h"

namespace login {

void LoginPage(http::ResponseWriter& w, http::Request& r);

}  // namespace login
