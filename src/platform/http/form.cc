// Media types and multipart/form-data bodies (RFC 2045 parameters, RFC 7578 forms).
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"

namespace http::internal {
namespace {

// Reads a parameter value (token or quoted string) from the front of `rest`.
std::optional<std::string> takeParamValue(std::string_view& rest) {
  if (!rest.empty() && rest.front() == '"') {
    std::string value;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"') {
        rest.remove_prefix(i + 1);
        return value;
      }
      if (c == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
        continue;
      }
      value += c;
    }
    return std::nullopt;  // unterminated quote
  }
  std::size_t n = 0;
  while (n < rest.size() && rest[n] != ';' && rest[n] != ' ' && rest[n] != '\t') ++n;
  std::string value(rest.substr(0, n));
  rest.remove_prefix(n);
  if (!IsToken(value)) return std::nullopt;
  return value;
}

struct Part {
  Values headers;  // lower-case names
  std::string_view content;
};

// Splits the header block of one part into fields.
std::optional<Values> parsePartHeaders(std::string_view block) {
  Values out;
  while (!block.empty()) {
    std::size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
    out[ascii::ToLower(line.substr(0, colon))].push_back(
        std::string(TrimOWS(line.substr(colon + 1))));
  }
  return out;
}

// Finds "\n--boundary" at or after `from`; returns the position of the line break, with a
// preceding "\r" counted in.
std::size_t findDelimiter(std::string_view body, std::string_view delim, std::size_t from) {
  const std::string needle = "\n" + std::string(delim);
  const std::size_t at = body.find(needle, from);
  if (at == std::string_view::npos) return at;
  return (at > 0 && body[at - 1] == '\r') ? at - 1 : at;
}

// Moves past the delimiter line; false when it was the closing one or is malformed.
bool skipDelimiterLine(std::string_view& rest, bool& closing) {
  closing = rest.substr(0, 2) == "--";
  if (closing) return true;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.substr(0, 2) == "\r\n")
    rest.remove_prefix(2);
  else if (rest.substr(0, 1) == "\n")
    rest.remove_prefix(1);
  else
    return false;
  return true;
}

// The header block of a part ends at its first blank line; returns {block length, blank
// line length}. A part without header fields starts with the blank line.
std::optional<std::pair<std::size_t, std::size_t>> headBlock(std::string_view rest) {
  if (rest.substr(0, 2) == "\r\n") return std::pair<std::size_t, std::size_t>{0, 2};
  if (rest.substr(0, 1) == "\n") return std::pair<std::size_t, std::size_t>{0, 1};
  const std::size_t crlf = rest.find("\r\n\r\n");
  const std::size_t lf = rest.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (lf < crlf) return std::pair<std::size_t, std::size_t>{lf, 2};
  return std::pair<std::size_t, std::size_t>{crlf, 4};
}

// Reads one part (headers and content) and moves past the delimiter that ends it.
Result<Part> takePart(std::string_view& rest, std::string_view delim) {
  const auto head = headBlock(rest);
  if (!head) return Fail(ErrorCode::Invalid, "unterminated part");
  auto headers = parsePartHeaders(rest.substr(0, head->first));
  if (!headers) return Fail(ErrorCode::Invalid, "bad part header");
  rest.remove_prefix(head->first + head->second);
  const std::size_t end = findDelimiter(rest, delim, 0);
  if (end == std::string_view::npos) return Fail(ErrorCode::Invalid, "unterminated part");
  Part part{std::move(*headers), rest.substr(0, end)};
  rest.remove_prefix(rest.find('-', end) + delim.size());
  return part;
}

// The field name of a plain form-data part; nullopt for files and other parts.
std::optional<std::string> fieldName(const Values& headers) {
  const auto disposition = headers.find("content-disposition");
  if (disposition == headers.end()) return std::nullopt;
  // "form-data; name=..." has the parameter syntax of a media type.
  const auto media = ParseMediaType("x/" + disposition->second.front());
  if (!media || media->type != "x/form-data") return std::nullopt;
  std::string name = media->Param("name");
  if (name.empty() || media->params.count("filename") != 0) return std::nullopt;
  return name;
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  const auto it = params.find(ascii::ToLower(name));
  return it == params.end() || it->second.empty() ? "" : it->second.front();
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  MediaType media;
  media.type = ascii::ToLower(TrimOWS(value.substr(0, semi)));
  const std::size_t slash = media.type.find('/');
  if (slash == std::string::npos || !IsToken(media.type.substr(0, slash)) ||
      !IsToken(media.type.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi);
  while (!rest.empty()) {
    rest = TrimOWS(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = TrimOWS(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = ascii::ToLower(TrimOWS(rest.substr(0, eq)));
    if (!IsToken(name)) return std::nullopt;
    rest = TrimOWS(rest.substr(eq + 1));
    auto v = takeParamValue(rest);
    if (!v) return std::nullopt;
    auto& slot = media.params[name];
    if (!slot.empty()) return std::nullopt;  // a parameter given twice is ambiguous
    slot.push_back(std::move(*v));
  }
  return media;
}

Result<Values> ParseMultipartForm(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70) return Fail(ErrorCode::Invalid, "bad boundary");
  const std::string delim = "--" + std::string(boundary);
  std::size_t start = 0;
  if (body.substr(0, delim.size()) != delim) {
    start = findDelimiter(body, delim, 0);
    if (start == std::string_view::npos) return Fail(ErrorCode::Invalid, "no multipart parts");
    start = body.find('-', start);
  }
  std::string_view rest = body.substr(start + delim.size());
  Values values;
  for (std::size_t parts = 0;; ++parts) {
    bool closing = false;
    if (!skipDelimiterLine(rest, closing)) return Fail(ErrorCode::Invalid, "bad delimiter line");
    if (closing) return values;
    if (parts >= kMaxMultipartParts) return Fail(ErrorCode::Invalid, "too many parts");
    Part part = TRY(takePart(rest, delim));
    if (auto name = fieldName(part.headers)) values[*name].push_back(std::string(part.content));
  }
}

}  // namespace http::internal
