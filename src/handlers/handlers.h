// handlers: the access guard in front of every protected route (this header) and the browser
// protections every answer goes through (web_security.h).
// AuthMiddleware lets a request through only when its cookie "token" holds a valid, unexpired
// session token that names a user; it then adds the user name under the request context key
// "username" and calls the wrapped handler. Every refusal is a plain-text 401 and one stdout
// line; the wrapped handler is not called. The guard never reads the database.
// Threads: no state besides the read-only settings, which must outlive the returned wrapper.
#pragma once

#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/http/http.h"

namespace handlers {

http::Middleware AuthMiddleware(const config::Settings& settings);

}  // namespace handlers
