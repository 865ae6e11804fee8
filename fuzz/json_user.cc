// Fuzzes json::Decode into models::User (request bodies of the user API), and checks that
// whatever decodes is written back in a form that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/models.h"
#include "platform/json/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  models::User user;
  if (!json::Decode(text, user)) return 0;
  const std::string encoded = json::Encode(user);
  models::User again;
  if (!json::Decode(encoded, again)) std::abort();
  if (json::Encode(again) != encoded) std::abort();
  return 0;
}
