// Content codings of answers: which ones a client accepts, and gzip made with zlib.
#include <zlib.h>

#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http/internal.h"

namespace http::internal {

bool AcceptsGzip(std::string_view acceptEncoding) {
  bool accepted = false;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? "" : acceptEncoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = TrimOWS(item.substr(0, semi));
    if (!ascii::EqualFold(coding, "gzip") && !ascii::EqualFold(coding, "x-gzip") &&
        coding != "*") {
      continue;
    }
    // "q=0" (or 0.0, 0.00...) refuses the coding; any other weight accepts it.
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view params = TrimOWS(item.substr(semi + 1));
      if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        const std::string_view q = TrimOWS(params.substr(2));
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (ascii::EqualFold(coding, "gzip") || ascii::EqualFold(coding, "x-gzip")) return !refused;
    accepted = !refused;  // "*" counts only when gzip is not named itself
  }
  return accepted;
}

bool Compressible(std::string_view contentType) {
  const std::string type = ascii::ToLower(TrimOWS(contentType.substr(0, contentType.find(';'))));
  if (type == "text/event-stream") return false;  // each event must leave at once
  return type.rfind("text/", 0) == 0 || type == "application/json" ||
         type == "application/javascript" || type == "image/svg+xml" ||
         type == "application/manifest+json";
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper; level 6 is zlib's usual balance of size and time.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace http::internal
