#include "guard/guard.h"
#include "jwt/jwt.h"
#include "platform/http/limits.h"

namespace guard {

std::function<http::BodyAllowance(const http::Request&)> BodyAllowance(
    const config::Settings& settings) {
  return [verifier =
              jwt::Verifier(settings.secretKey)](const http::Request& r) -> http::BodyAllowance {
    const std::optional<std::string_view> token = r.CookieView("token");
    if (token && verifier.Check(*token, jwt::NowUnix())) {
      return {http::kMaxBodyBytes, false};
    }
    return {http::kAnonymousBodyBytes, true};
  };
}

}  // namespace guard
