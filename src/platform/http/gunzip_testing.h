// gunzip_testing: the tests' way back from a gzip body (zlib), to check what a client would read.
#pragma once

#include <zlib.h>

#include <string>

namespace http::internal {

// The bytes `data` unpacks to, or a text in angle brackets when it is not one whole gzip stream.
inline std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

}  // namespace http::internal
