// fileserver_internal: the conditional-request and byte-range rules of the file server
// (unit-private, reached by its tests).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/result.h"

namespace http::internal {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// "bytes 0-499/1234".
std::string ContentRange(const ByteRange& range, std::int64_t size);

// The ranges a Range header asks of a resource of `size` bytes ("" gives none). Fails with
// ErrorCode::NotFound ("invalid range: failed to overlap") when no range overlaps the
// resource, and ErrorCode::Invalid ("invalid range") when the header is malformed.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size);

enum class Cond { kNone, kTrue, kFalse };

Cond CheckIfModifiedSince(const Request& r, std::time_t mtime);
// 304 without the headers that described a body.
void WriteNotModified(ResponseWriter& w);

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since against the
// answer's ETag (if any) and `mtime`. Answers 304/412 itself and returns true when done;
// otherwise leaves in `rangeHeader` the Range header still to honour (If-Range applied).
bool CheckPreconditions(ResponseWriter& w, const Request& r, std::time_t mtime,
                        std::string& rangeHeader);

}  // namespace http::internal
