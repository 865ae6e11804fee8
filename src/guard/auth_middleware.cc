#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "guard/guard.h"
#include "jwt/jwt.h"
#include "platform/log/log.h"

namespace guard {
namespace {

// The refusal of a request the guard stops. A person who opened the page in the browser is
// sent to the login form, which brings them back here afterwards; scripts and htmx requests get
// the plain 401 they can act on.
void refuse(http::ResponseWriter& w, const http::Request& r, std::string_view body) {
  if (IsBrowserNavigation(r)) return http::Redirect(w, LoginAddressFor(r.target), 303);
  http::TextError(w, 401, body);
}

// The checks on the claims of a token that passed validation; the user name when they hold.
std::optional<std::string> checkClaims(http::ResponseWriter& w, const http::Request& r,
                                       jwt::SessionClaims& claims, std::int64_t now) {
  if (!claims.exp) {
    logging::Out("Erreur : claim 'exp' introuvable ou invalide");
    refuse(w, r, "Token invalide");
    return std::nullopt;
  }
  if (*claims.exp < now) {
    logging::Out("Erreur : token expiré");
    refuse(w, r, "Token expiré");
    return std::nullopt;
  }
  if (!claims.username) {
    logging::Out("Erreur : claim 'username' introuvable ou invalide");
    refuse(w, r, "Token invalide");
    return std::nullopt;
  }
  return std::move(claims.username);
}

// The session the claims name, when it is live. A token issued before sessions existed, or one
// whose session was ended by a logout, an expiry or the deletion of its user, opens nothing.
std::optional<std::string> checkSession(http::ResponseWriter& w, const http::Request& r,
                                        jwt::SessionClaims& claims,
                                        const SessionCheck& sessionIsLive) {
  if (claims.sid && sessionIsLive(*claims.sid)) return std::move(claims.sid);
  logging::Out("Erreur : session inconnue ou expirée");
  refuse(w, r, "Token invalide");
  return std::nullopt;
}

// On the event loop: the claims of a token that lets the request through, told without waiting;
// nullopt for anything else, which a handler thread then checks (and refuses) as the guard does.
std::optional<jwt::SessionClaims> passesOnLoop(const jwt::Verifier& verifier,
                                               const KnownSession& known, const http::Request& r) {
  const std::optional<std::string_view> token = r.CookieView("token");
  if (!token || !known) return std::nullopt;
  const std::int64_t now = jwt::NowUnix();
  auto claims = verifier.Check(*token, now);
  if (!claims || !claims->exp || *claims->exp < now || !claims->username || !claims->sid) {
    return std::nullopt;
  }
  const std::optional<bool> live = known(*claims->sid);
  if (!live || !*live) return std::nullopt;
  return std::move(*claims);
}

// What a signed-in person sees is theirs alone: after a logout, Back must not show it again from
// the browser's cache. A handler that serves something worth keeping (a poster) says so itself.
void letThrough(const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  next(w, r);
}

// The handler answers first, into memory. A loop must never wait for a write (one to a file can
// block for milliseconds behind the file system's journal): the line is written by another
// thread, and the answer held back until it is out, so it never leaves before its line.
void guardOnLoop(const jwt::Verifier& verifier, const KnownSession& known,
                 const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  std::optional<jwt::SessionClaims> claims = passesOnLoop(verifier, known, r);
  if (!claims) return w.HandOver();
  r.context["username"] = *claims->username;
  r.context["sid"] = std::move(*claims->sid);
  letThrough(next, w, r);
  if (!w.OnLoop()) return;  // handed over: the handler thread logs
  std::function<void()> release = w.HoldAnswer();
  if (!release) return w.HandOver();
  logging::OutThen(std::move(release),
                   "Utilisateur authentifié : ", logging::OneLine(*claims->username));
}

void guard(const jwt::Verifier& verifier, const SessionCheck& sessionIsLive,
           const KnownSession& known, const http::Handler& next, http::ResponseWriter& w,
           http::Request& r) {
  if (w.OnLoop()) return guardOnLoop(verifier, known, next, w, r);
  const std::optional<std::string_view> token = r.CookieView("token");
  if (!token) {
    logging::Out("Erreur : cookie 'token' manquant ou illisible : http: named cookie not present");
    return refuse(w, r, "Token manquant ou invalide");
  }
  const std::int64_t now = jwt::NowUnix();
  auto claims = verifier.Check(*token, now);
  if (!claims) {
    logging::Out("Erreur lors de la validation du token : ",
                 logging::OneLine(claims.error().message));
    return refuse(w, r, "Token invalide");
  }
  std::optional<std::string> username = checkClaims(w, r, *claims, now);
  if (!username) return;
  std::optional<std::string> sid = checkSession(w, r, *claims, sessionIsLive);
  if (!sid) return;
  logging::Out("Utilisateur authentifié : ", logging::OneLine(*username));
  r.context["username"] = std::move(*username);
  r.context["sid"] = std::move(*sid);
  letThrough(next, w, r);
}

}  // namespace

bool IsBrowserNavigation(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (r.headers.Has("Hx-Request")) return false;
  for (const std::string& accept : r.headers.Values("Accept")) {
    if (accept.find("text/html") != std::string::npos) return true;
  }
  return false;
}

bool IsSameSitePath(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  // "//host" and "/\host" are read by browsers as another site.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string LoginAddressFor(std::string_view target) {
  if (!IsSameSitePath(target)) return "/login";
  return "/login?next=" + http::QueryEscape(target);
}

http::Middleware AuthMiddleware(const config::Settings& settings, SessionCheck sessionIsLive,
                                KnownSession known) {
  // Every route the guard wraps shares one Verifier, so a token checked on one route is known on
  // the others.
  struct Checks {
    jwt::Verifier verifier;
    SessionCheck sessionIsLive;
    KnownSession known;
  };
  auto checks = std::make_shared<const Checks>(
      Checks{jwt::Verifier(settings.secretKey), std::move(sessionIsLive), std::move(known)});
  return [checks](http::Handler next) -> http::Handler {
    return [checks, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      guard(checks->verifier, checks->sessionIsLive, checks->known, next, w, r);
    };
  };
}

}  // namespace guard
