// Fuzzes what the library reads from a file name as it is found on disk or comes from the
// Debrid-Link service: library::cleanMovieName (the described scan's title) and
// library::MatchQueryOf (the title and year the library's own scans search for).
// Checks: a year taken from a name lies in 1900-2099; a search title is never longer than the
// name it comes from.
#include "library/title_clean.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/matching.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)library::cleanMovieName(name);
  const library::MatchQuery query = library::MatchQueryOf(name);
  if (query.year && (*query.year < 1900 || *query.year > 2099)) std::abort();
  if (query.title.size() > name.size()) std::abort();
  return 0;
}
