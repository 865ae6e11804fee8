#include "handlers/handlers.h"
#include "jwt/jwt.h"
#include "platform/http/limits.h"

namespace handlers {

std::function<std::size_t(const http::Request&)> BodyAllowance(const config::Settings& settings) {
  return [&settings](const http::Request& r) -> std::size_t {
    const std::optional<std::string> token = r.CookieValue("token");
    if (token && jwt::Validate(*token, settings.secretKey, jwt::NowUnix())) {
      return http::kMaxBodyBytes;
    }
    return http::kAnonymousBodyBytes;
  };
}

}  // namespace handlers
