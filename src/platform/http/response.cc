// The small answers every handler uses (plain-text errors, cookies, redirects), status texts,
// HTTP dates and the file-extension type table.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http {

// Collapses the error codes into the three statuses AnswerFailure picks texts for: NotFound gives
// 404, Invalid gives 400, the rest 500. Unauthorized and Conflict also end as 500, so a handler
// that wants 401 or 409 has to send that status itself.
int StatusOf(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound:
      return 404;
    case ErrorCode::Invalid:
      return 400;
    case ErrorCode::Unauthorized:
    case ErrorCode::Conflict:
    case ErrorCode::Upstream:
    case ErrorCode::Cancelled:
    case ErrorCode::Unavailable:
    case ErrorCode::Internal:
      return 500;
  }
  // Reached for a value outside the listed codes. With no default label above, compilers can warn
  // when a new code is left out of the switch.
  return 500;
}

// An empty entry in `texts` means the error's own message goes to the client, so leave one empty
// only where that message may be shown.
void AnswerFailure(ResponseWriter& w, const Error& error, const FailureTexts& texts) {
  const int status = StatusOf(error.code);
  const std::string_view text = status == 404   ? texts.notFound
                                : status == 400 ? texts.invalid
                                                : texts.failed;
  TextError(w, status, text.empty() ? std::string_view(error.message) : text);
}

void TextError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // A handler may have set the length of the body it meant to send; that number would not fit the
  // text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The headers have to be complete by now, since WriteHeader fixes the head of the answer.
  w.WriteHeader(status);
  // The newline is part of the body: "404 page not found" is 18 characters and goes out as 19
  // bytes.
  std::string body(message);
  body += '\n';
  w.Write(body);
}

// Copies part of an open file through a buffer of at most 64 KiB. A length of 150000 takes reads
// of 65536, 65536 and 18928 bytes when each read is full. The result is below `length` when the
// file ends early, a read fails or Write returns 0, so callers compare the two. `length` must not
// be negative, because it sizes the buffer.
std::int64_t ResponseWriter::WriteFile(int fd, std::int64_t offset, std::int64_t length) {
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(length, 64 << 10)), '\0');
  std::int64_t sent = 0;
  while (sent < length) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - sent, static_cast<std::int64_t>(buf.size())));
    // pread takes an explicit position and leaves the descriptor's own offset alone. A short read
    // is fine: the next one starts at offset + sent.
    const ssize_t n = ::pread(fd, buf.data(), want, offset + sent);
    // A signal interrupted the read before any data arrived; `sent` is unchanged, so the same
    // range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank
    if (Write(std::string_view(buf.data(), static_cast<std::size_t>(n))) == 0) break;
    sent += n;
  }
  return sent;
}

// Builds an answer once so that it can be sent many times. The header fields are kept both as
// pairs, which WritePrepared uses, and as ready "Name: value" lines in `fieldLines`.
// Content-Length is added here, so `fields` should not bring one.
PreparedAnswer Prepare(int status, std::vector<std::pair<std::string, std::string>> fields,
                       std::string body) {
  PreparedAnswer answer;
  answer.status = status;
  answer.fields = std::move(fields);
  // The size has to be read before the body is moved away below.
  answer.fields.emplace_back("Content-Length", std::to_string(body.size()));
  for (auto& [name, value] : answer.fields) {
    // A line break inside a value would split the head.
    std::replace(value.begin(), value.end(), '\r', ' ');
    // `value` is a reference into `answer.fields`, so the pairs and the joined lines carry the
    // same replaced text.
    std::replace(value.begin(), value.end(), '\n', ' ');
    answer.fieldLines += name;
    answer.fieldLines += ": ";
    answer.fieldLines += value;
    answer.fieldLines += "\r\n";
  }
  // Copies of the answer share this one body, which is const and so can be read by several
  // holders.
  answer.body = std::make_shared<const std::string>(std::move(body));
  return answer;
}

// With `withBody` false the fields still go out, including the Content-Length from Prepare, which
// is what a HEAD answer needs. With it true, `answer.body` must not be null.
void ResponseWriter::WritePrepared(const PreparedAnswer& answer, bool withBody) {
  for (const auto& [name, value] : answer.fields) Header().Add(name, value);
  WriteHeader(answer.status);
  if (withBody && !answer.body->empty()) Write(*answer.body);
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string value = cookie.Serialize();
  // A cookie that serializes to nothing adds no header at all.
  if (!value.empty()) w.Header().Add("Set-Cookie", std::move(value));
}

// Sends `location` exactly as given, so the caller must have escaped it already. No body is
// written.
void Redirect(ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  w.WriteHeader(status);
}

namespace internal {
namespace {

struct StatusEntry {
  int code;
  std::string_view text;
};

constexpr StatusEntry kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Indexed by tm_wday, where Sunday is 0, so the order matters. FormatHTTPDate passes data() to
// "%s", which needs the terminating zero of a whole literal; a substring view here would print too
// much.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Used only to check that a name is known; the position found is not used.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is tm_mon, with January as 0, both when formatting and when parsing.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Keys are lower case and start with the dot, because TypeByExtension lowers its argument and
// compares whole strings. A key with a capital letter could not match.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Accepts digits only, with no sign or blanks. The limit of four digits keeps the value at 9999 or
// less, so the sum cannot overflow. On failure `out` may hold a partial number: "12a" leaves 12.
bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "15:04:05" into tm.
bool parseClock(std::string_view s, std::tm& tm) {
  // The length test comes first so that the fixed positions after it exist. Second 60 is let
  // through for leap seconds, and timegm carries it into the next minute.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && parseInt(s.substr(0, 2), tm.tm_hour) &&
         parseInt(s.substr(3, 2), tm.tm_min) && parseInt(s.substr(6, 2), tm.tm_sec) &&
         tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// The last step of the three date parsers. They store indexOf's result unchecked, so an unknown
// month arrives here as -1 and is refused. timegm reads the fields as UTC, whatever the local time
// zone.
std::optional<std::time_t> finish(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0) return std::nullopt;
  return timegm(&tm);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<std::time_t> parseFixdate(std::string_view s) {
  std::tm tm{};
  // The length is checked before any position is used. In the example the day is at 5, the month
  // at 8, the year at 12, the clock at 17 and " GMT" at 25.
  if (s.size() != 29 || indexOf(kDays, s.substr(0, 3)) < 0 || s.substr(3, 2) != ", " ||
      s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  tm.tm_mon = indexOf(kMonths, s.substr(8, 3));
  if (!parseInt(s.substr(5, 2), tm.tm_mday) || !parseInt(s.substr(12, 4), tm.tm_year) ||
      !parseClock(s.substr(17, 8), tm)) {
    return std::nullopt;
  }
  // tm_year counts from 1900, so 2006 becomes 106.
  tm.tm_year -= 1900;
  return finish(tm);
}

// "Monday, 02-Jan-06 15:04:05 GMT"
std::optional<std::time_t> parseRFC850(std::string_view s) {
  // Full weekday names differ in length, so the comma is searched for and the fixed positions
  // below count from after it: "02-Jan-06 15:04:05 GMT" is 22 characters.
  const std::size_t comma = s.find(", ");
  if (comma == std::string_view::npos || indexOf(kLongDays, s.substr(0, comma)) < 0)
    return std::nullopt;
  s.remove_prefix(comma + 2);
  std::tm tm{};
  if (s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' || s.substr(18) != " GMT") {
    return std::nullopt;
  }
  tm.tm_mon = indexOf(kMonths, s.substr(3, 3));
  if (!parseInt(s.substr(0, 2), tm.tm_mday) || !parseInt(s.substr(7, 2), tm.tm_year) ||
      !parseClock(s.substr(10, 8), tm)) {
    return std::nullopt;
  }
  // 06 becomes 106, which is 2006, while 94 stays 94, which is 1994.
  if (tm.tm_year < 70) tm.tm_year += 100;  // two-digit years: 1970..2069
  return finish(tm);
}

// "Mon Jan  2 15:04:05 2006"
std::optional<std::time_t> parseAsctime(std::string_view s) {
  std::tm tm{};
  if (s.size() != 24 || indexOf(kDays, s.substr(0, 3)) < 0 || s[3] != ' ' || s[7] != ' ' ||
      s[10] != ' ' || s[19] != ' ') {
    return std::nullopt;
  }
  tm.tm_mon = indexOf(kMonths, s.substr(4, 3));
  std::string_view day = s.substr(8, 2);
  // Days below 10 are padded with a blank, which parseInt would refuse: " 2" becomes "2".
  if (day.front() == ' ') day.remove_prefix(1);
  if (!parseInt(day, tm.tm_mday) || !parseClock(s.substr(11, 8), tm) ||
      !parseInt(s.substr(20, 4), tm.tm_year)) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  return finish(tm);
}

}  // namespace

// An unlisted status, such as 299, gives an empty view.
std::string_view StatusText(int status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.code == status) return entry.text;
  }
  return {};
}

// HTTP gives 1xx, 204 and 304 answers no body.
bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The names come from the fixed tables, so the locale has no influence. Time 0 gives "Thu, 01
  // Jan 1970 00:00:00 GMT", 29 characters, which fits the buffer with its terminating zero.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Tries the three date forms in turn; their punctuation differs, so a text fits at most one.
// Surrounding blanks make all three fail. The tests look at whether a value is present, so time 0
// is a valid result.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  if (auto t = parseFixdate(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

// `ext` includes its dot: ".JPG" is lowered to ".jpg" and gives image/jpeg. An unknown extension
// gives an empty string, leaving the fallback to the caller.
std::string TypeByExtension(std::string_view ext) {
  const std::string lowered = ascii::ToLower(ext);
  for (const auto& entry : kTypes) {
    if (entry.ext == lowered) return std::string(entry.type);
  }
  return "";
}

}  // namespace internal
}  // namespace http
