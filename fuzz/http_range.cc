// Fuzzes the file server's reading of the Range header and of the conditional headers
// (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range), and the HTTP
// date forms they carry. Checks that every range given back lies inside the resource.
// First byte: bit 0 picks the method (GET or POST), bit 1 a large resource size. Then lines:
// Range, If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range, the
// answer's ETag, the resource size in decimal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "input_lines.h"
#include "platform/http/fileserver_internal.h"
#include "platform/http/internal.h"
#include "platform/http/recorder.h"

namespace {

constexpr std::time_t kMtime = 1700000000;

std::int64_t sizeFrom(std::string_view text, bool large) {
  std::uint64_t v = 0;
  for (const char c : text) v = v * 131 + static_cast<unsigned char>(c);
  if (large) return static_cast<std::int64_t>(v >> 1);
  return static_cast<std::int64_t>(v % 5000);
}

void checkRanges(std::string_view header, std::int64_t size) {
  const auto ranges = http::internal::ParseRange(header, size);
  if (!ranges) return;
  for (const auto& r : *ranges) {
    if (r.start < 0 || r.length <= 0 || r.start > size - r.length) std::abort();
    (void)http::internal::ContentRange(r, size);
  }
}

void checkDate(std::string_view text) {
  const auto t = http::internal::ParseHTTPDate(text);
  if (!t) return;
  const std::string formatted = http::internal::FormatHTTPDate(*t);
  const auto again = http::internal::ParseHTTPDate(formatted);
  if (!again || *again != *t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> fields = fuzzing::Lines(rest);
  fields.resize(8);

  const std::int64_t resourceSize = sizeFrom(fields[7], (mode & 2) != 0);
  checkRanges(fields[0], resourceSize);
  for (std::size_t i = 3; i <= 5; ++i) checkDate(fields[i]);

  http::Request r;
  r.method = (mode & 1) != 0 ? "POST" : "GET";
  static constexpr const char* kNames[] = {
      "Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range"};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!fields[i].empty()) r.headers.Set(kNames[i], std::string(fields[i]));
  }
  http::ResponseRecorder w;
  if (!fields[6].empty()) w.Header().Set("Etag", std::string(fields[6]));
  std::string rangeHeader;
  if (!http::internal::CheckPreconditions(w, r, kMtime, rangeHeader)) {
    checkRanges(rangeHeader, resourceSize);
  } else if (w.code != 304 && w.code != 412) {
    std::abort();
  }
  (void)http::internal::CheckIfModifiedSince(r, kMtime);
  return 0;
}
