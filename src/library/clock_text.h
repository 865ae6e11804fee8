// clock_text: the text form of points in time that the library tables hold in their created,
// updated and release-date columns: "2025-03-14 09:26:53.5897 +0100 CET m=+12.000004521".
// Private to the library unit. Threads: call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace library {

// A reading of the clock in local time, followed by " m=+" and the time since the process
// started (whole seconds, ".", nine digits).
std::string clockNow();
// A point in time in the local zone: date, time, fraction (trailing zeros dropped, left out
// when zero), offset and zone abbreviation; no reading part.
std::string localClockText(std::chrono::system_clock::time_point t);
// "2010-07-16" -> "2010-07-16 00:00:00 +0000 UTC"; nullopt unless the text is such a valid date.
std::optional<std::string> dateClockText(std::string_view date);

}  // namespace library
