#include <optional>
#include <utility>

#include "handlers/handlers.h"
#include "jwt/jwt.h"
#include "platform/log/log.h"

namespace handlers {
namespace {

// The refusal of a request the guard stops.
void refuse(http::ResponseWriter& w, std::string_view body) { http::TextError(w, 401, body); }

// The checks on the claims of a token that passed validation; the user name when they hold.
std::optional<std::string> checkClaims(http::ResponseWriter& w, const nlohmann::json& claims) {
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) {
    logging::Out("Erreur : claim 'exp' introuvable ou invalide");
    refuse(w, "Token invalide");
    return std::nullopt;
  }
  if (jwt::TruncateSeconds(exp->get<double>()) < jwt::NowUnix()) {
    logging::Out("Erreur : token expiré");
    refuse(w, "Token expiré");
    return std::nullopt;
  }
  const auto username = claims.find("username");
  if (username == claims.end() || !username->is_string()) {
    logging::Out("Erreur : claim 'username' introuvable ou invalide");
    refuse(w, "Token invalide");
    return std::nullopt;
  }
  return username->get<std::string>();
}

// The session the claims name, when it is live. A token issued before sessions existed, or one
// whose session was ended by a logout, an expiry or the deletion of its user, opens nothing.
std::optional<std::string> checkSession(http::ResponseWriter& w, const nlohmann::json& claims,
                                        const SessionCheck& sessionIsLive) {
  const auto sid = claims.find("sid");
  if (sid != claims.end() && sid->is_string() && sessionIsLive(sid->get<std::string>())) {
    return sid->get<std::string>();
  }
  logging::Out("Erreur : session inconnue ou expirée");
  refuse(w, "Token invalide");
  return std::nullopt;
}

void guard(const config::Settings& settings, const SessionCheck& sessionIsLive,
           const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::string> token = r.CookieValue("token");
  if (!token) {
    logging::Out("Erreur : cookie 'token' manquant ou illisible : http: named cookie not present");
    return refuse(w, "Token manquant ou invalide");
  }
  auto claims = jwt::Validate(*token, settings.secretKey, jwt::NowUnix());
  if (!claims) {
    logging::Out("Erreur lors de la validation du token : ", logging::OneLine(claims.error().message));
    return refuse(w, "Token invalide");
  }
  std::optional<std::string> username = checkClaims(w, *claims);
  if (!username) return;
  std::optional<std::string> sid = checkSession(w, *claims, sessionIsLive);
  if (!sid) return;
  logging::Out("Utilisateur authentifié : ", logging::OneLine(*username));
  r.context["username"] = std::move(*username);
  r.context["sid"] = std::move(*sid);
  next(w, r);
}

}  // namespace

http::Middleware AuthMiddleware(const config::Settings& settings, SessionCheck sessionIsLive) {
  return
      [&settings, sessionIsLive = std::move(sessionIsLive)](http::Handler next) -> http::Handler {
        return [&settings, sessionIsLive, next = std::move(next)](http::ResponseWriter& w,
                                                                  http::Request& r) {
          guard(settings, sessionIsLive, next, w, r);
        };
      };
}

}  // namespace handlers
