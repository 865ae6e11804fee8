// jwt_internal: the encoding steps of jwt, open to its tests for crafting tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jwt::internal {

// Base64url without padding.
std::string Base64URLEncode(std::string_view bytes);
// Strict: only the text Base64URLEncode gives decodes. Nullopt for padding, characters outside
// the alphabet, a length of 1 mod 4, or a last character whose unused low bits are not zero.
std::optional<std::string> Base64URLDecode(std::string_view text);

// HMAC of `input` under `key` with the hash named by "HS256", "HS384" or "HS512"; nullopt for
// any other name or a failure of the library.
std::optional<std::string> HMACDigest(std::string_view alg, std::string_view key,
                                      std::string_view input);

// A JSON string literal as Go's encoder writes it: <, > and & as \u escapes, U+2028/2029
// escaped, invalid UTF-8 replaced by U+FFFD.
std::string QuoteJSON(std::string_view text);

}  // namespace jwt::internal
