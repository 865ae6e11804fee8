#include "jwt/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jwt/jwt_internal.h"
#include "platform/json/json_codec.h"

namespace jwt {
namespace internal {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const char* hashOf(std::string_view alg) {
  if (alg == "HS256") return "SHA256";
  if (alg == "HS384") return "SHA384";
  if (alg == "HS512") return "SHA512";
  return nullptr;
}

struct MacFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacFree>;

// A MAC context set up with `key` and the hash, from which each digest starts as a copy.
// HMAC() set one up from nothing on every call (finding the algorithm, taking the key in,
// deriving its pads), which under load was half the cost of checking a token. Each thread
// keeps the context of the last key and hash it used: the server signs with one key.
const EVP_MAC_CTX* keyedContext(const char* hash, std::string_view key) {
  struct Keyed {
    std::string hash;
    std::string key;
    MacContext ctx;
  };
  thread_local Keyed last;
  if (last.ctx && last.hash == hash && last.key == key) return last.ctx.get();
  // Fetched once for the process; the library keeps it until the end.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return nullptr;
  MacContext ctx(EVP_MAC_CTX_new(hmac));
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(hash), 0),
      OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;  // OpenSSL wants a pointer even for an empty key
  const auto* keyBytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1) return nullptr;
  last = Keyed{hash, std::string(key), std::move(ctx)};
  return last.ctx.get();
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // The last character's unused low bits must be zero, as an encoder writes them: otherwise
  // several texts would decode to the same bytes, and a token altered in those bits would still
  // carry its signature.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> HMACDigest(std::string_view alg, std::string_view key,
                                      std::string_view input) {
  const char* hash = hashOf(alg);
  if (hash == nullptr) return std::nullopt;
  const EVP_MAC_CTX* keyed = keyedContext(hash, key);
  if (keyed == nullptr) return std::nullopt;
  MacContext ctx(EVP_MAC_CTX_dup(keyed));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t length = 0;
  if (!ctx ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string QuoteJSON(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

}  // namespace internal

namespace {

// Signing method names known to token libraries that are not HMAC: a token naming one of them
// is refused with the fixed text, any other unknown name as unavailable.
constexpr std::array<std::string_view, 11> kOtherMethods = {"RS256", "RS384", "RS512", "PS256",
                                                            "PS384", "PS512", "ES256", "ES384",
                                                            "ES512", "EdDSA", "none"};

constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";  // HS256, JWT

Error invalid(std::string_view kind, std::string_view detail) {
  return Fail(ErrorCode::Unauthorized, std::string(kind) + ": " + std::string(detail));
}

Error malformed(std::string_view detail) { return invalid("token is malformed", detail); }

Result<nlohmann::json> decodeObject(std::string_view segment, std::string_view what) {
  const std::optional<std::string> text = internal::Base64URLDecode(segment);
  if (!text) return malformed("could not base64 decode " + std::string(what));
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return malformed("could not JSON decode " + std::string(what));
  }
  return value;
}

Result<std::string> signingMethod(const nlohmann::json& header) {
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) {
    return invalid("token is unverifiable", "signing method (alg) is unspecified");
  }
  const std::string name = alg->get<std::string>();
  if (name == "HS256" || name == "HS384" || name == "HS512") return name;
  if (std::find(kOtherMethods.begin(), kOtherMethods.end(), name) != kOtherMethods.end()) {
    return invalid("token is unverifiable",
                   "error while executing keyfunc: méthode de signature inattendue : " + name);
  }
  return invalid("token is unverifiable", "signing method (alg) is unavailable");
}

Status verifySignature(std::string_view signingInput, std::string_view signatureSegment,
                       std::string_view alg, std::string_view key) {
  const std::optional<std::string> given = internal::Base64URLDecode(signatureSegment);
  if (!given) return malformed("could not base64 decode signature");
  const std::optional<std::string> expected = internal::HMACDigest(alg, key, signingInput);
  if (!expected) return Fail(ErrorCode::Internal, "token is unverifiable: cannot compute HMAC");
  if (given->size() != expected->size() ||
      CRYPTO_memcmp(given->data(), expected->data(), expected->size()) != 0) {
    return invalid("token signature is invalid", "signature is invalid");
  }
  return {};
}

// A present time claim must be a number; a value truncating to 0 means "not set".
Result<std::int64_t> timeClaim(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end()) return std::int64_t{0};
  if (!it->is_number())
    return invalid("token has invalid claims", std::string(name) + " is invalid");
  return TruncateSeconds(it->get<double>());
}

// The time claims of a token, 0 for those not set.
struct TimeClaims {
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::int64_t nbf = 0;
};

Status checkExp(std::int64_t exp, std::int64_t now) {
  if (exp != 0 && now > exp) return invalid("token has invalid claims", "token is expired");
  return {};
}

Status checkIat(std::int64_t iat, std::int64_t now) {
  if (iat != 0 && iat > now) return invalid("token has invalid claims", "token used before issued");
  return {};
}

Status checkNbf(std::int64_t nbf, std::int64_t now) {
  if (nbf != 0 && nbf > now) return invalid("token has invalid claims", "token is not valid yet");
  return {};
}

// Each claim is read and checked before the next is read, so that the first fault in this
// order is the one named.
Result<TimeClaims> checkTimeClaims(const nlohmann::json& claims, std::int64_t now) {
  TimeClaims times;
  times.exp = TRY(timeClaim(claims, "exp"));
  TRY(checkExp(times.exp, now));
  times.iat = TRY(timeClaim(claims, "iat"));
  TRY(checkIat(times.iat, now));
  times.nbf = TRY(timeClaim(claims, "nbf"));
  TRY(checkNbf(times.nbf, now));
  return times;
}

// The same checks on claims already read: they are all numbers.
Status checkTimes(const TimeClaims& times, std::int64_t now) {
  TRY(checkExp(times.exp, now));
  TRY(checkIat(times.iat, now));
  TRY(checkNbf(times.nbf, now));
  return {};
}

struct Validated {
  nlohmann::json claims;
  TimeClaims times;
};

Result<Validated> validate(std::string_view token, std::string_view secretKey, std::int64_t now) {
  if (std::count(token.begin(), token.end(), '.') != 2) {
    return malformed("token contains an invalid number of segments");
  }
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  nlohmann::json header = TRY(decodeObject(token.substr(0, first), "header"));
  nlohmann::json claims = TRY(decodeObject(token.substr(first + 1, second - first - 1), "claim"));
  const std::string alg = TRY(signingMethod(header));
  // The signature is checked before any claim is trusted.
  TRY(verifySignature(token.substr(0, second), token.substr(second + 1), alg, secretKey));
  const TimeClaims times = TRY(checkTimeClaims(claims, now));
  return Validated{std::move(claims), times};
}

std::optional<std::string> stringClaim(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SessionClaims sessionClaimsOf(const nlohmann::json& claims) {
  SessionClaims out;
  if (const auto exp = claims.find("exp"); exp != claims.end() && exp->is_number()) {
    out.exp = TruncateSeconds(exp->get<double>());
  }
  out.username = stringClaim(claims, "username");
  out.sid = stringClaim(claims, "sid");
  return out;
}

// A token a Verifier found valid, with what a later check needs of it.
struct KeptToken {
  std::uint64_t verifier = 0;  // the Verifier's id; 0 for a free place
  std::string token;
  TimeClaims times;
  SessionClaims claims;
};

// This thread's kept tokens, made at its first check (threads that never check hold none).
std::vector<KeptToken>& keptTokens() {
  thread_local std::unique_ptr<std::vector<KeptToken>> kept;
  if (!kept) kept = std::make_unique<std::vector<KeptToken>>(Verifier::kKeptTokens);
  return *kept;
}

// The place of a token: a hash of its last bytes, which hold the signature (random for every
// token we issue). A client choosing those bytes only chooses which of its thread's places it
// takes: a match still needs the whole token.
KeptToken& placeOf(std::string_view token) {
  constexpr std::size_t kHashedBytes = 32;
  const std::string_view tail = token.substr(token.size() - std::min(token.size(), kHashedBytes));
  std::vector<KeptToken>& kept = keptTokens();
  return kept[std::hash<std::string_view>{}(tail) % kept.size()];
}

bool sameToken(const KeptToken& kept, std::uint64_t verifier, std::string_view token) {
  return kept.verifier == verifier && kept.token.size() == token.size() &&
         CRYPTO_memcmp(kept.token.data(), token.data(), token.size()) == 0;
}

std::uint64_t newVerifierID() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::int64_t NowUnix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

std::int64_t TruncateSeconds(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value != value) return 0;                     // NaN: JSON has none, but never convert one
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

Result<std::string> CreateToken(std::string_view username, std::string_view sessionID,
                                std::string_view secretKey, std::int64_t now) {
  const std::string claims = "{\"exp\":" + std::to_string(now + kLifetimeSeconds) +
                             ",\"sid\":" + internal::QuoteJSON(sessionID) +
                             ",\"username\":" + internal::QuoteJSON(username) + "}";
  std::string token = std::string(kHeaderSegment) + "." + internal::Base64URLEncode(claims);
  const std::optional<std::string> signature = internal::HMACDigest("HS256", secretKey, token);
  if (!signature) return Fail(ErrorCode::Internal, "jwt: cannot sign the token");
  token += "." + internal::Base64URLEncode(*signature);
  return token;
}

Result<std::string> CreateToken(std::string_view username, std::string_view sessionID,
                                std::string_view secretKey) {
  return CreateToken(username, sessionID, secretKey, NowUnix());
}

Result<nlohmann::json> Validate(std::string_view token, std::string_view secretKey,
                                std::int64_t now) {
  Validated validated = TRY(validate(token, secretKey, now));
  return std::move(validated.claims);
}

Verifier::Verifier(std::string secretKey) : key_(std::move(secretKey)), id_(newVerifierID()) {}

Result<SessionClaims> Verifier::Check(std::string_view token, std::int64_t now) const {
  KeptToken& place = placeOf(token);
  if (sameToken(place, id_, token)) {
    TRY(checkTimes(place.times, now));
    return place.claims;
  }
  const Validated validated = TRY(validate(token, key_, now));
  SessionClaims claims = sessionClaimsOf(validated.claims);
  if (token.size() <= kMaxKeptTokenBytes) {
    place.verifier = id_;
    place.token.assign(token);
    place.times = validated.times;
    place.claims = claims;
  }
  return claims;
}

}  // namespace jwt
