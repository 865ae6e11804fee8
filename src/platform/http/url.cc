// URL encoding: the escaping rules browsers and Go's net/url agree on (RFC 3986 with the
// form-encoding "+" for spaces in query components); and HTML escaping of text put in markup.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"

namespace http {
namespace {

enum class Mode { kPath, kPathSegment, kQueryComponent };

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Decides for one byte. Letters, digits and "-_.~" pass in every mode, and bytes outside the case
// list, such as "%", "#", a space or any byte of a multi-byte UTF-8 character, are escaped in
// every mode. Only the listed reserved characters depend on the mode: "/" stays under kPath but
// becomes "%2F" under the other two.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // The slashes of a whole path must survive as separators; an unescaped "?" would end the
          // path and start the query.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent:
          return true;
      }
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex. As
    // unsigned it gives 0xC3 >> 4 = 12 and 0xC3 & 15 = 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    // Tested before shouldEscape, which would turn the space into "%20". A literal "+" becomes
    // "%2B" in this mode, so the two stay distinct.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }

// One malformed escape rejects the whole input. The result is raw bytes: it may hold a NUL (from
// "%00") or invalid UTF-8.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 fails it, while
      // "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values values;
  std::size_t pairs = 0;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would take the same last pair
    // forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Pairs dropped further down count too, empty ones do not. Going over the limit discards
    // everything read so far rather than returning a part.
    if (++pairs > kMaxFormPairs) return {};
    // A ";" separator is ambiguous between old and new conventions; such pairs are dropped.
    if (pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key) continue;
    // Only the first "=" splits, so "a=b=c" gives "b=c" for "a"; "a" and "a=" both give an empty
    // value.
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value) continue;
    auto it = values.find(*key);
    if (it == values.end()) it = values.emplace(std::move(*key), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*value));
  }
  return values;
}

std::string EncodeForm(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const auto& v : list) {
      // Each pair writes at least "=", so a non-empty out means a pair came before. A key with an
      // empty list writes nothing.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace internal {

std::string EscapePath(std::string_view path) { return escape(path, Mode::kPath); }

// Returns an empty string when escaping the decoded path gives raw back, as for "/a%20b". For raw
// "/a%2Fb" the decoded "/a/b" escapes to "/a/b", which has lost the difference, so raw is
// returned.
std::string RawPathFor(std::string_view raw, std::string_view decoded) {
  if (EscapePath(decoded) == raw) return "";
  return std::string(raw);
}

// Resolves "." and ".." on a stack of segments: "/a/./b//../c" pushes a and b, pops b, pushes c
// and gives "/a/c". A ".." at the root is ignored, a trailing slash is dropped, and an empty
// result becomes "/".
std::string CleanRooted(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (const auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace internal
}  // namespace http
