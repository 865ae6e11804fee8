// Fuzzes jwt::Validate (the session cookie every request carries).
// First byte: the low two bits pick how the rest becomes a token.
//   0: the rest is the token as sent.
//   1-3: the rest is "<header JSON>\n<claims JSON>", signed correctly with HS256/HS384/HS512 under
//        the server key, so the claim checks behind the signature are reached too. With bit 2
//        set, the whole rest is the claims and the header is the usual HS256 one.
// Bit 3 picks the key: the usual one, or the empty key.
// Also fuzzes jwt::TruncateSeconds with the first 8 bytes as a double, and checks that a
// jwt::Verifier, with the token kept or not, answers exactly as Validate does, now and later.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "jwt/jwt.h"
#include "jwt/jwt_internal.h"

namespace {

constexpr std::int64_t kNow = 1750000000;

std::string signedToken(unsigned mode, std::string_view rest, std::string_view key) {
  static constexpr std::string_view kAlgs[] = {"HS256", "HS384", "HS512"};
  const std::string_view alg = kAlgs[(mode & 3) - 1];
  std::string header;
  std::string_view claims;
  if ((mode & 4) != 0) {
    header = std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})";
    claims = rest;
  } else {
    const std::size_t cut = rest.find('\n');
    header = std::string(rest.substr(0, cut));
    claims = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  std::string input =
      jwt::internal::Base64URLEncode(header) + "." + jwt::internal::Base64URLEncode(claims);
  const auto mac = jwt::internal::HMACDigest(alg, key, input);
  if (!mac) std::abort();
  return input + "." + jwt::internal::Base64URLEncode(*mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  if (size >= sizeof(double)) {
    double seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    (void)jwt::TruncateSeconds(seconds);
  }
  const unsigned mode = data[0];
  const std::string_view rest = all.substr(1);
  const std::string_view key = (mode & 8) != 0 ? std::string_view() : "fuzz-secret-key";
  const std::string token = (mode & 3) == 0 ? std::string(rest) : signedToken(mode, rest, key);
  const auto claims = jwt::Validate(token, key, kNow);
  if (claims && !claims->is_object()) std::abort();
  static const jwt::Verifier usual{"fuzz-secret-key"};
  static const jwt::Verifier noKey{""};
  const jwt::Verifier& verifier = key.empty() ? noKey : usual;
  for (const std::int64_t at : {kNow, kNow, kNow + 2 * jwt::kLifetimeSeconds, kNow - 3600}) {
    const auto validated = jwt::Validate(token, key, at);
    const auto checked = verifier.Check(token, at);
    if (bool(checked) != bool(validated)) std::abort();
    if (!checked && checked.error().message != validated.error().message) std::abort();
  }
  return 0;
}
