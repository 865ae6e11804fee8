// jwt: session tokens, JSON Web Tokens in compact form signed with HMAC.
// CreateToken issues {"alg":"HS256","typ":"JWT"} . {"exp":now+24h,"sid":...,"username":...}
// signed with HMAC-SHA256 under the key ("sid" names the server-side session of the login).
// Validate accepts HS256, HS384 and HS512 under the same key, checks the time claims that are
// present ("exp", "iat", "nbf") against `now`, and gives the claims.
// A Verifier validates for one key as Validate does, remembering the tokens it found valid.
// The key is a byte string; it never appears in an error text.
// Threads: the functions have no state; a Verifier may be used from any thread (see below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// What the access guard reads of a valid token's claims, each claim only when it is present
// with the type the guard needs.
struct SessionClaims {
  std::optional<std::int64_t> exp;      // "exp" (a number, as Validate requires), truncated
  std::optional<std::string> username;  // "username", when a string
  std::optional<std::string> sid;       // "sid", when a string
};

// Validate under one key, for the session cookie of every request: a token that passed every
// check is kept, so that the next request carrying it costs no signature and no JSON parse.
// - A token is taken as already checked only when it equals, byte for byte, one that this
//   Verifier (or a copy of it) found valid on the same thread. Its time claims ("exp", "iat",
//   "nbf", kept as read) are checked against `now` on every call, with Validate's errors: an
//   expired token is refused the second it expires. Any other token (forged, altered in one
//   byte, signed under another key, never seen) is validated in full. So Check answers exactly
//   what Validate answers.
// - Kept tokens are compared in constant time: how long a comparison takes tells nothing of a
//   kept token's bytes.
// - Memory: each thread keeps at most kKeptTokens tokens of at most kMaxKeptTokenBytes; a token
//   that falls on an occupied place replaces the one there.
// Threads: Check may be called from any number of threads at once. Each thread keeps its own
//   tokens, so no lock is taken and no thread sees another's.
class Verifier {
 public:
  static constexpr std::size_t kKeptTokens = 128;
  static constexpr std::size_t kMaxKeptTokenBytes = 4096;

  explicit Verifier(std::string secretKey);

  // The claims of a valid token, or Validate's error for it.
  Result<SessionClaims> Check(std::string_view token, std::int64_t now) const;

 private:
  std::string key_;
  std::uint64_t id_;  // names this Verifier's kept tokens; never given to another in the process
};

}  // namespace jwt
