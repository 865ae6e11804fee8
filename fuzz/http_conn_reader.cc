// Fuzzes the connection reader with whole raw byte streams, as a client sends them: request
// heads, bodies with a length or chunked, several requests pipelined, faults anywhere and the
// stream ending at any point. The input reaches the reader in pieces whose sizes its first
// byte chooses, so a head or a chunk can be split at every place.
// Checks: a request comes out only whole and within the limits; a fault gives one of the
// answers the reader promises; nothing is left half-parsed after a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/request_reader.h"

namespace {

using http::internal::RequestReader;

constexpr http::internal::ReaderLimits kLimits{4096, 65536};

bool promisedStatus(int status) {
  switch (status) {
    case 0:
    case 400:
    case 413:
    case 417:
    case 431:
    case 501:
      return true;
    default:
      return false;
  }
}

// Takes everything the reader has now; false once it has failed.
bool drain(RequestReader& reader) {
  for (;;) {
    switch (reader.Next()) {
      case RequestReader::Step::kNeedMore:
        return true;
      case RequestReader::Step::kHead:
        if (!reader.InBody()) std::abort();
        break;
      case RequestReader::Step::kRequest: {
        const http::internal::ReadRequest read = reader.Take();
        const http::Request& r = read.request;
        if (r.body.size() > kLimits.bodyBytes || r.method.empty() || r.path.empty()) std::abort();
        (void)r.CookieValue("token");
        (void)r.FormValue("x");
        break;
      }
      case RequestReader::Step::kFailed:
        if (!promisedStatus(reader.FailStatus()) || reader.Started()) std::abort();
        return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  RequestReader reader(kLimits);
  while (!rest.empty()) {
    const std::size_t n = rest.size() < piece ? rest.size() : piece;
    reader.Append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (!drain(reader)) return 0;
  }
  reader.EndOfInput();
  if (reader.Next() != RequestReader::Step::kFailed || reader.Started()) std::abort();
  return 0;
}
