#include "platform/bcrypt/bcrypt.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace bcrypt {
namespace {

constexpr std::size_t kHashLength = 60;  // "$2a$10$" + 22 salt + 31 digest characters
constexpr std::size_t kDigestAt = 29;
// libxcrypt's "$2a$" adds a countermeasure against an old sign-extension bug that changes the
// result for some non-ASCII passwords; "$2b$" is the plain algorithm, which is what other
// implementations mean by "$2a$". So every hash is computed as "$2b$" and labelled "$2a$".
constexpr std::string_view kComputePrefix = "$2b$";
constexpr std::string_view kStorePrefix = "$2a$";

bool acceptablePassword(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

bool isBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$10$<53 chars>" -> the same text with the compute prefix; nullopt when it is no bcrypt
// string this package accepts.
std::optional<std::string> computeSetting(std::string_view hash) {
  if (hash.size() != kHashLength) return std::nullopt;
  const std::string_view version = hash.substr(0, 4);
  if (version != "$2a$" && version != "$2b$" && version != "$2y$") return std::nullopt;
  const char d1 = hash[4];
  const char d2 = hash[5];
  if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9' || hash[6] != '$') return std::nullopt;
  const int cost = (d1 - '0') * 10 + (d2 - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  if (!std::all_of(hash.begin() + 7, hash.end(), isBase64Char)) return std::nullopt;
  return std::string(kComputePrefix) + std::string(hash.substr(4));
}

// crypt_rn over `setting`; nullopt when libxcrypt refuses it.
std::optional<std::string> cryptWith(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // value-initialised: zeroed as crypt_rn wants
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> result;
  if (out != nullptr && out[0] != '*') result = std::string(out);
  std::fill_n(reinterpret_cast<volatile char*>(data.get()), sizeof(crypt_data), 0);
  return result;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

Result<std::string> Hash(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail(ErrorCode::Invalid, "bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail(ErrorCode::Invalid, "bcrypt: password contains a NUL byte");
  }
  if (cost < kMinCost) cost = kDefaultCost;
  if (cost > kMaxCost) {
    return Fail(ErrorCode::Invalid,
                "bcrypt: cost " + std::to_string(cost) + " is outside allowed range (4,31)");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // A null random-bytes argument makes libxcrypt draw the salt from the system's generator.
  if (crypt_gensalt_rn(std::string(kComputePrefix).c_str(), static_cast<unsigned long>(cost),
                       nullptr, 0, salt.data(), static_cast<int>(salt.size())) == nullptr) {
    return Fail(ErrorCode::Internal, "bcrypt: cannot generate a salt");
  }
  std::optional<std::string> hash = cryptWith(password, salt.data());
  if (!hash || hash->size() != kHashLength) {
    return Fail(ErrorCode::Internal, "bcrypt: hashing failed");
  }
  return std::string(kStorePrefix) + hash->substr(kComputePrefix.size());
}

bool Verify(std::string_view password, std::string_view hash) {
  if (!acceptablePassword(password)) return false;
  const std::optional<std::string> setting = computeSetting(hash);
  if (!setting) return false;
  const std::optional<std::string> computed = cryptWith(password, *setting);
  if (!computed || computed->size() != kHashLength) return false;
  // Only the digest is compared: libxcrypt writes the salt's last character in its canonical
  // form, while a hash from elsewhere may carry one of the equivalent spellings.
  return constantTimeEqual(std::string_view(*computed).substr(kDigestAt), hash.substr(kDigestAt));
}

}  // namespace bcrypt
