// Header fields and cookies: canonical names, the Cookie request header, Set-Cookie values.
#include <array>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http {
namespace internal {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace internal

namespace {

// Whether a stored name (canonical) is the one `name` asks for, without building the canonical
// form: a token matches the same letters in any case; another name only itself, since
// Canonical keeps such names as they are.
class NameMatch {
 public:
  explicit NameMatch(std::string_view name) : name_(name), token_(internal::IsToken(name)) {}
  bool operator()(std::string_view key) const {
    return token_ ? ascii::EqualFold(key, name_) : key == name_;
  }

 private:
  std::string_view name_;
  bool token_;
};

constexpr bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A session token is a few hundred bytes and every guarded request checks it: one look-up per
// byte instead of five comparisons.
bool validCookieValue(std::string_view v) {
  static constexpr auto kValid = [] {
    std::array<bool, 256> valid{};
    for (int c = 0; c < 256; ++c) valid[c] = validCookieValueByte(static_cast<unsigned char>(c));
    return valid;
  }();
  for (const char c : v) {
    if (!kValid[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (validCookieValueByte(static_cast<unsigned char>(c))) out += c;
  }
  // Spaces and commas are legal inside a quoted value only.
  if (out.find_first_of(" ,") != std::string::npos) return '"' + out + '"';
  return out;
}

std::string sanitizeCookiePath(std::string_view v) {
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != ';') out += ch;
  }
  return out;
}

bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  for (const char ch : d) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Headers::Canonical(std::string_view name) {
  // Names that are not tokens (a space, a colon...) are kept as they are, as net/http does.
  if (!internal::IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::Upper(c) : ascii::Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  const NameMatch match(name);
  for (const auto& [k, v] : fields_) {
    if (match(k)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  const NameMatch match(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (match(k)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  const NameMatch match(name);
  for (const auto& field : fields_) {
    if (match(field.first)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(Canonical(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(Canonical(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  const NameMatch match(name);
  std::erase_if(fields_, [&](const auto& field) { return match(field.first); });
}

std::string Cookie::Serialize() const {
  if (!internal::IsToken(name)) return "";
  std::string out = name + "=" + sanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + sanitizeCookiePath(path);
  if (validCookieDomain(domain)) {
    out += "; Domain=";
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (maxAge > 0) out += "; Max-Age=" + std::to_string(maxAge);
  if (maxAge < 0) out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (sameSite == "Lax" || sameSite == "Strict" || sameSite == "None")
    out += "; SameSite=" + sameSite;
  return out;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  const std::optional<std::string_view> value = CookieView(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The guard looks its cookie up on every request: the fields are walked in place, nothing is
// copied.
std::optional<std::string_view> Request::CookieView(std::string_view name) const {
  if (!internal::IsToken(name)) return std::nullopt;
  for (const auto& [field, line] : headers.All()) {
    if (!ascii::EqualFold(field, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view part = internal::TrimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      // A pair without "=" names a cookie with an empty value.
      const std::size_t eq = part.find('=');
      if (internal::TrimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (validCookieValue(v)) return v;
    }
  }
  return std::nullopt;
}

}  // namespace http
