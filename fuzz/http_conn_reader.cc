// Fuzzes the connection reader with whole raw byte streams, as a client sends them: request
// heads, bodies with a length or chunked, several requests pipelined, faults anywhere and the
// stream ending at any point. The input reaches the reader in pieces whose sizes its first
// byte chooses, so a head or a chunk can be split at every place.
// Checks: a request comes out only whole and within the limits; a fault gives one of the
// answers the reader promises; nothing is left half-parsed after a fault; the bodies (and the
// heads under way) of the requests each input makes share a small budget, which every one of
// them gives back whole; a request is anonymous unless its head names "X-Vouched", and what
// anonymous bytes hold never passes their share.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/http/request_reader.h"

namespace {

using http::internal::RequestReader;

using http::internal::BodyBudget;

constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kBodyBytes = 65536;
// Smaller than two bodies at the limit, so that pipelined requests kept together run out of room.
constexpr std::size_t kBudgetBytes = 100000;
// Below the head limit, so that heads under way are charged too.
constexpr std::size_t kUnchargedInput = 1024;
// The anonymous bodies' limit, and what anonymous bytes (this client's alone) may hold.
constexpr std::size_t kAnonymousBodyBytes = 20000;
constexpr std::size_t kAnonymousShare = 30000;

bool promisedStatus(int status) {
  switch (status) {
    case 0:
    case 400:
    case 413:
    case 417:
    case 431:
    case 501:
    case 503:
    case 505:
      return true;
    default:
      return false;
  }
}

// Takes everything the reader has now, keeping the requests (as a handler would until it is
// done) so that their bodies hold the budget; false once it has failed.
bool drain(RequestReader& reader, std::vector<http::internal::ReadRequest>& kept) {
  for (;;) {
    switch (reader.Next()) {
      case RequestReader::Step::kNeedMore:
        return true;
      case RequestReader::Step::kHead:
        if (!reader.InBody()) std::abort();
        break;
      case RequestReader::Step::kRequest: {
        http::internal::ReadRequest read = reader.Take();
        const http::Request& r = read.request;
        if (r.body.size() > kBodyBytes || r.method.empty() || r.path.empty()) std::abort();
        // What a body holds never passes its charge (a short string's own room aside).
        if (r.body.capacity() > std::max<std::size_t>(read.bodyCharge.Bytes(), 30)) std::abort();
        (void)r.CookieValue("token");
        (void)r.FormValue("x");
        kept.push_back(std::move(read));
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
  BodyBudget budget(kBudgetBytes, {kAnonymousShare, kAnonymousShare});
  {
    std::vector<http::internal::ReadRequest> kept;
    http::internal::ReaderLimits limits{kHeadBytes, kBodyBytes, &budget, kUnchargedInput, nullptr};
    limits.bodyLimitFor = [](const http::Request& head) {
      return head.headers.Has("X-Vouched") ? http::BodyAllowance{kBodyBytes, false}
                                           : http::BodyAllowance{kAnonymousBodyBytes, true};
    };
    RequestReader reader(limits, http::internal::AddressKey{});
    bool failed = false;
    while (!rest.empty() && !failed) {
      const std::size_t n = rest.size() < piece ? rest.size() : piece;
      reader.Append(rest.substr(0, n));
      rest.remove_prefix(n);
      failed = !drain(reader, kept);
      if (budget.InUse() > kBudgetBytes || budget.AnonymousInUse() > kAnonymousShare) std::abort();
    }
    if (!failed) {
      reader.EndOfInput();
      if (reader.Next() != RequestReader::Step::kFailed || reader.Started()) std::abort();
    }
  }
  if (budget.InUse() != 0) std::abort();
  return 0;
}
