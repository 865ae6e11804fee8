// Fuzzes the reading of Debrid-Link answers as the service (or anything answering in its place)
// sends them: the envelope ("success", "value", "error", "pagination"), every record the client
// decodes from an answer, and the error texts made from a failed one.
// First byte: the answer's status (from a small table of the ones the service gives). The rest
// is the body.
// Checks: nothing throws or crashes; a next page moves forward; a decoded list of links is
// written back in a form that decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "debridlink/answers.h"
#include "debridlink/envelope.h"
#include "debridlink/records.h"
#include "platform/json/json_codec.h"

namespace {

template <class Out>
void decodeAs(const debridlink::Answer& answer) {
  Out out{};
  (void)answer.DecodeInto(out);
}

void checkLinks(const debridlink::Answer& answer) {
  std::vector<debridlink::Link> links;
  if (!answer.DecodeInto(links)) return;
  const std::string encoded = json::Encode(links);
  std::vector<debridlink::Link> again;
  if (!json::Decode(encoded, again) || json::Encode(again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 429, 500, 503};
  const int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)debridlink::FailureText(body);
  (void)debridlink::ServiceErrorMessage(body);
  const auto answer = debridlink::ReadAnswer(status, body);
  if (!answer) {
    if (answer.error().message.empty()) std::abort();
    return 0;
  }
  if (status >= 400) std::abort();
  if (answer->nextPage && *answer->nextPage < 0) std::abort();
  decodeAs<debridlink::TokenResponse>(*answer);
  decodeAs<debridlink::DeviceCodeResponse>(*answer);
  decodeAs<debridlink::TranscodeResponse>(*answer);
  decodeAs<debridlink::V2Link>(*answer);
  decodeAs<std::vector<debridlink::V2Link>>(*answer);
  decodeAs<debridlink::Link>(*answer);
  decodeAs<std::vector<debridlink::File>>(*answer);
  checkLinks(*answer);
  return 0;
}
