// jwt: session tokens, JSON Web Tokens in compact form signed with HMAC.
// CreateToken issues {"alg":"HS256","typ":"JWT"} . {"exp":now+24h,"sid":...,"username":...}
// signed with HMAC-SHA256 under the key ("sid" names the server-side session of the login).
// Validate accepts HS256, HS384 and HS512 under the same key, checks the time claims that are
// present ("exp", "iat", "nbf") against `now`, and gives the claims.
// The key is a byte string; it never appears in an error text.
// Threads: no state; call from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace jwt {

inline constexpr std::int64_t kLifetimeSeconds = 86400;

// The current time in whole Unix seconds.
std::int64_t NowUnix();

// A token for `username` and the session `sessionID` that expires kLifetimeSeconds after `now`.
Result<std::string> CreateToken(std::string_view username, std::string_view sessionID,
                                std::string_view secretKey, std::int64_t now);
Result<std::string> CreateToken(std::string_view username, std::string_view sessionID,
                                std::string_view secretKey);

// The claims object of a valid token. Failures are ErrorCode::Unauthorized; a token signed by a
// method of another family (or "none") fails with "... méthode de signature inattendue : <alg>".
Result<nlohmann::json> Validate(std::string_view token, std::string_view secretKey,
                                std::int64_t now);

// A JSON number truncated toward zero to 64 bits, saturating far outside that range.
std::int64_t TruncateSeconds(double value);

}  // namespace jwt
