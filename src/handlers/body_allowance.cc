#include "handlers/handlers.h"
#include "jwt/jwt.h"
#include "platform/http/limits.h"

namespace handlers {

std::function<http::BodyAllowance(const http::Request&)> BodyAllowance(
    const config::Settings& settings) {
  return [&settings](const http::Request& r) -> http::BodyAllowance {
    const std::optional<std::string> token = r.CookieValue("token");
    if (token && jwt::Validate(*token, settings.secretKey, jwt::NowUnix())) {
      return {http::kMaxBodyBytes, false};
    }
    return {http::kAnonymousBodyBytes, true};
  };
}

}  // namespace handlers
