// Content codings of answers: which ones a client accepts, and gzip made with zlib.
#include <zlib.h>

#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/http/internal.h"

namespace http::internal {

namespace {

// The weight of a "q=" parameter in thousandths (RFC 9110 qvalue: "0", "0.5", "1.000"). A value
// that is not a qvalue accepts, as a weight that is not zero does.
int qvalueOf(std::string_view q) {
  if (q.find_first_not_of("0.") == std::string_view::npos) return q.empty() ? 1000 : 0;
  const std::string_view decimals = q.size() > 2 ? q.substr(2) : "";
  if (q.size() < 2 || q.substr(0, 2) != "0." ||
      decimals.find_first_not_of("0123456789") != std::string_view::npos) {
    return 1000;
  }
  int weight = 0;
  for (std::size_t i = 0; i < 3; ++i)
    weight = weight * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
  return weight > 0 ? weight : 1;  // "0.0001": not zero, so accepted, at the least weight
}

// The weight one list element ("br;q=0.8") gives its coding; 1000 without a "q=".
int weightOf(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = TrimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? "" : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      return qvalueOf(TrimOWS(param.substr(2)));
    }
  }
  return 1000;
}

bool names(std::string_view listed, std::string_view coding) {
  if (ascii::EqualFold(listed, coding)) return true;
  return ascii::EqualFold(coding, "gzip") && ascii::EqualFold(listed, "x-gzip");
}

}  // namespace

int CodingWeight(std::string_view acceptEncoding, std::string_view coding) {
  int anyCoding = 0;  // the weight of "*", which counts only when the coding is not named
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? "" : acceptEncoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view listed = TrimOWS(item.substr(0, semi));
    const std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    if (names(listed, coding)) return weightOf(params);
    if (listed == "*") anyCoding = weightOf(params);
  }
  return anyCoding;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  return CodingWeight(acceptEncoding, "gzip") > 0;
}

bool Compressible(std::string_view contentType) {
  const std::string type = ascii::ToLower(TrimOWS(contentType.substr(0, contentType.find(';'))));
  if (type == "text/event-stream") return false;  // each event must leave at once
  return type.rfind("text/", 0) == 0 || type == "application/json" ||
         type == "application/javascript" || type == "image/svg+xml" ||
         type == "application/manifest+json";
}

std::optional<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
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
