/*
 * Sizes a request's body allowance from its cookie token, then from the standing of the session it
 * names; a failed check falls back to the anonymous allowance.
 */
#include <utility>

#include "guard/guard.h"
#include "jwt/jwt.h"
#include "platform/http/limits.h"

namespace guard {

std::function<http::BodyAllowance(const http::Request&)> BodyAllowance(
    const config::Settings& settings, SessionStandingOf standing) {
  // The closure owns `standing`, but whatever that captured by reference must outlive the returned
  // function.
  return [verifier = jwt::Verifier(settings.secretKey),
          standing = std::move(standing)](const http::Request& r) -> http::BodyAllowance {
    constexpr http::BodyAllowance kAnonymous{http::kAnonymousBodyBytes, true};
    const std::optional<std::string_view> token = r.CookieView("token");
    if (!token) return kAnonymous;
    const auto claims = verifier.Check(*token, jwt::NowUnix());
    if (!claims) return kAnonymous;
    // Must precede the call below, since calling an empty std::function throws; here even a token
    // without `sid` gets the full limit.
    if (!standing) return {http::kMaxBodyBytes, false};
    if (!claims->sid) return kAnonymous;
    switch (standing(*claims->sid)) {
      case SessionStanding::kLive:
        return {http::kMaxBodyBytes, false};
      // Full size, yet still charged as anonymous (true), because memory cannot vouch for the
      // session.
      case SessionStanding::kUnknown:
        return {http::kMaxBodyBytes, true};
      case SessionStanding::kEnded:
        break;
    }
    return kAnonymous;
  };
}

}  // namespace guard
