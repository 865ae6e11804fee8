// Conditional requests (RFC 9110 section 13) and byte ranges (section 14) for the file server.
#include <string>
#include <string_view>
#include <utility>

#include "platform/decimal.h"
#include "platform/http/fileserver_internal.h"
#include "platform/http/internal.h"

namespace http::internal {
namespace {

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the first entity tag off `s`: {"W/\"x\"", rest}, or {"", ""} when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimSpace(s);
  // A weak tag's quote sits after "W/", so scanning starts at 2 instead of 0; the size check on
  // the next line then keeps s[start] in range and leaves room for both quotes.
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The tag keeps its quotes and any "W/", which the match functions need to tell weak from
    // strong: W/"x", "y" splits into W/"x" and the rest, starting at the comma.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A comma is a legal character inside a tag, which is why lists are walked tag by tag and not
    // split at commas.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Equal texts that begin with a quote are both strong, so a "W/" on either side fails, as does a
// missing Etag.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

std::string_view withoutWeak(std::string_view s) {
  return s.substr(0, 2) == "W/" ? s.substr(2) : s;
}

// W/"x" and "x" are equal here. A tag from scanList still has its quotes once "W/" is gone, so it
// cannot equal a missing Etag.
bool weakMatch(std::string_view a, std::string_view b) { return withoutWeak(a) == withoutWeak(b); }

// Walks a list of entity tags; `any` answers "*", `match` a tag.
template <class Match>
Cond scanList(const std::string& list, Cond onAny, Cond onMatch, Cond otherwise, Match match) {
  std::string_view rest = list;
  for (;;) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.front() == '*') return onAny;
    const auto [etag, remain] = scanETag(rest);
    // A malformed entry ends the walk: tags before it have been tried, those after it are not
    // looked at.
    if (etag.empty()) break;
    if (match(etag)) return onMatch;
    rest = remain;
  }
  return otherwise;
}

Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  const std::string im = r.headers.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  const std::string etag = w.Header().Get("Etag");
  return scanList(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                  [&](std::string_view tag) { return strongMatch(tag, etag); });
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  const std::string inm = r.headers.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  const std::string etag = w.Header().Get("Etag");
  return scanList(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                  [&](std::string_view tag) { return weakMatch(tag, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, std::time_t mtime) {
  const std::string ius = r.headers.Get("If-Unmodified-Since");
  if (ius.empty() || mtime <= 0) return Cond::kNone;
  const auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  // An equal time counts as unmodified, so a client may send back the Last-Modified value it was
  // given.
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfRange(ResponseWriter& w, const Request& r, std::time_t mtime) {
  if (!isGetOrHead(r)) return Cond::kNone;
  const std::string ir = r.headers.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  const auto [etag, rest] = scanETag(ir);
  // A date cannot be taken for a tag: even "Wed, ..." lacks the slash of "W/". A weak tag yields
  // kFalse, since parts may be joined only if the bytes are identical.
  if (!etag.empty()) return strongMatch(etag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  // The validator may also be a date, which must name the modification time exactly.
  if (mtime <= 0) return Cond::kFalse;
  const auto t = ParseHTTPDate(ir);
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

// A byte position: digits only, within the signed 64-bit range.
bool parseInt64(std::string_view s, std::int64_t& out) {
  const auto n = decimal::Parse<std::int64_t>(s);
  if (n) out = *n;
  return n.has_value();
}

Error invalidRange() { return Fail(ErrorCode::Invalid, "invalid range"); }

}  // namespace

// The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
// The length must be at least 1.
std::string ContentRange(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

// No ranges without an error means the whole content is wanted. Malformed input fails with
// Invalid, well-formed ranges that all miss the content with NotFound. Ranges keep the order of
// the request and are not merged.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  if (header.substr(0, 6) != "bytes=") return invalidRange();
  std::string_view rest = header.substr(6);
  bool noOverlap = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view rangeText = trimSpace(rest.substr(0, comma));
    if (!rangeText.empty()) {
      const std::size_t dash = rangeText.find('-');
      if (dash == std::string_view::npos) return invalidRange();
      const std::string_view first = trimSpace(rangeText.substr(0, dash));
      const std::string_view last = trimSpace(rangeText.substr(dash + 1));
      std::int64_t a = 0, b = 0;
      if (first.empty()) {
        // "-N": the last N bytes. "-0" asks for nothing, so it cannot be satisfied.
        if (!parseInt64(last, b)) return invalidRange();
        if (b == 0 || size == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content means all of it: "-500" of 100 bytes becomes start 0,
          // length 100.
          b = std::min(b, size);
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseInt64(first, a)) return invalidRange();
        if (a >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          ranges.push_back({a, size - a});
        } else {
          if (!parseInt64(last, b) || a > b) return invalidRange();
          // An end past the content is cut to the last byte: "90-200" of 100 bytes becomes start
          // 90, length 10.
          b = std::min(b, size - 1);
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One range that fits is enough: "0-9,500-" of 100 bytes yields just the first.
  if (noOverlap && ranges.empty())
    return Fail(ErrorCode::NotFound, "invalid range: failed to overlap");
  return ranges;
}

Cond CheckIfModifiedSince(const Request& r, std::time_t mtime) {
  if (!isGetOrHead(r)) return Cond::kNone;
  const std::string ims = r.headers.Get("If-Modified-Since");
  if (ims.empty() || mtime <= 0) return Cond::kNone;
  const auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Fields must be edited before WriteHeader, which fixes what goes out.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// True means the answer has been written and the caller must stop; false leaves in rangeHeader the
// range to serve, empty for the whole content. The Etag must already be set on the writer, because
// the checks read it from there.
bool CheckPreconditions(ResponseWriter& w, const Request& r, std::time_t mtime,
                        std::string& rangeHeader) {
  Cond c = checkIfMatch(w, r);
  // The date is consulted only without If-Match, as a tag is the more exact validator.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, mtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (isGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      // If-Modified-Since counts only without If-None-Match; a tag list that did not match goes on
      // to the full answer whatever the date says.
      if (CheckIfModifiedSince(r, mtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  rangeHeader = r.headers.Get("Range");
  // A failed If-Range drops the range instead of failing the request: the client's part is
  // outdated, so it gets the whole content.
  if (!rangeHeader.empty() && checkIfRange(w, r, mtime) == Cond::kFalse) rangeHeader.clear();
  return false;
}

}  // namespace http::internal
