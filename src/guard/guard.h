// guard: the access guard in front of every protected route (this header) and the browser
// protections every answer goes through (web_security.h).
// AuthMiddleware lets a request through only when its cookie "token" holds a valid, unexpired
// session token that names a user and a live session ("sid" claim); it then adds the user name
// under the request context key "username", the session id under "sid", and calls the wrapped
// handler. Every refusal is a plain-text 401 and one stdout line; the wrapped handler is not
// called. Whether a session is live is asked of the SessionCheck the guard is built with.
// A browser navigation (IsBrowserNavigation) is refused with a 303 to the login form instead,
// whose "next" brings the person back to the page they asked for; the log line is the same.
// The token is checked by a jwt::Verifier under the settings' key as it is when the guard is
// made: a token that passed is not checked again on the same thread but for its time claims.
// On an event loop (http::ResponseWriter::OnLoop) the guard lets a request through only when
// it can tell from memory alone: a token this thread has checked before (or one it checks now:
// no database is needed for that) and a session its KnownSession knows live. The wrapped
// handler runs first there, into memory; then its line is given to the logger, which writes it
// on another thread, and the answer is held back until the line is out (HoldAnswer). Anything
// else, a refusal among them, is handed over to a handler thread, where the guard runs as
// above: so each request logs exactly one line, whichever thread answers it, before its answer.
// Threads: the checks must outlive the returned wrapper and are called from any number of
// request and loop threads at once; the guard's only state of its own is the Verifier's
// per-thread kept tokens.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace guard {

// True when the session with this id is known, unexpired and its user still exists.
using SessionCheck = std::function<bool(std::string_view sessionID)>;
// What a SessionCheck would answer now, told from memory alone and without waiting (no
// database, no write due); nullopt when only the SessionCheck itself can tell.
using KnownSession = std::function<std::optional<bool>(std::string_view sessionID)>;

// Where a session stands as far as memory tells, without waiting: found live by this process and
// not ended since, ended, or not checked since the process started.
enum class SessionStanding { kLive, kEnded, kUnknown };
using SessionStandingOf = std::function<SessionStanding(std::string_view sessionID)>;

// Without `known`, a request tried on an event loop is always handed over.
http::Middleware AuthMiddleware(const config::Settings& settings, SessionCheck sessionIsLive,
                                KnownSession known = nullptr);

// The body limit the server gives a request once its head is in, before any handler runs,
// told from memory (fit for the event loop): the whole body limit, vouched, when its cookie
// "token" holds a token that validates (signature and expiry) and names a session `standing`
// knows live; the whole limit but charged as anonymous bytes are when that session has not
// been checked since the process started (the guard decides once the body is in);
// http::kAnonymousBodyBytes, anonymous, for every other request, an ended session's among them.
// Nothing open to anyone takes a larger body and the guard refuses the rest whatever they send,
// so a client without a live session holds little of the shared body budget; an anonymous body
// is charged only as it arrives, within the anonymous part of that budget and its address's
// share (see http::ServerOptions). Without `standing` every valid token is vouched.
std::function<http::BodyAllowance(const http::Request&)> BodyAllowance(
    const config::Settings& settings, SessionStandingOf standing = nullptr);

// A person opening an address in the browser: GET or HEAD, Accept naming text/html, and no
// "HX-Request" header (htmx and scripts want the answer itself, not a page).
bool IsBrowserNavigation(const http::Request& r);

// Whether `target` is a path of this site: one "/" first (not "//" or "/\\", which browsers read
// as another host), no control characters.
bool IsSameSitePath(std::string_view target);

// "/login?next=<target>", or plain "/login" when the target is not a path of this site.
std::string LoginAddressFor(std::string_view target);

}  // namespace guard
