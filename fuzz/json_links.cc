// Fuzzes json::Decode into a list of debridlink::Link (answers of the Debrid-Link service),
// and checks that whatever decodes is written back in a form that decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "debridlink/records.h"
#include "platform/json/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<debridlink::Link> links;
  if (!json::Decode(text, links)) return 0;
  const std::string encoded = json::Encode(links);
  std::vector<debridlink::Link> again;
  if (!json::Decode(encoded, again)) std::abort();
  if (json::Encode(again) != encoded) std::abort();
  return 0;
}
