// Fuzzes timefmt::ParseDB and timefmt::ParseRFC3339 (times read back from the database and
// from JSON answers), and checks that a parsed time is written in forms that parse back to the
// same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/timefmt/timefmt.h"

namespace {

void roundTrip(const timefmt::Time& t) {
  const auto rfc = timefmt::ParseRFC3339(timefmt::FormatRFC3339(t));
  if (!rfc || !(*rfc == t)) std::abort();
  if (t.IsZero()) return;
  const auto db = timefmt::ParseDB(timefmt::FormatDB(t));
  if (!db || !(*db == t) || db->offsetSeconds != t.offsetSeconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto t = timefmt::ParseRFC3339(text)) roundTrip(*t);
  if (const auto t = timefmt::ParseDB(text)) {
    roundTrip(*t);
    (void)t->Unix();
    (void)t->AddSeconds(86400);
  }
  return 0;
}
