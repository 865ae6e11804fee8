// Fuzzes library::cleanMovieName with file names as they are found on disk or come from the
// Debrid-Link service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/title_clean.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)library::cleanMovieName(name);
  return 0;
}
