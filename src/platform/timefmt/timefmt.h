// timefmt: points in time with a zone offset, and their text forms.
// Time{} is the zero time ("never set"). Now() is the current local time with the local offset.
// Database text: "2025-06-12 14:26:21.5+02:00" (fraction up to 9 digits, trailing zeros dropped,
// omitted when zero). JSON text: RFC 3339 with up to 9 fractional digits, "Z" for UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace timefmt {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};  // the instant
  int offsetSeconds = 0;                                  // zone offset east of UTC
  bool set = false;                                       // false: the zero time

  static Time Now();
  // The instant `now` in the local zone's offset, as Now() gives the present one.
  static Time FromSystem(std::chrono::system_clock::time_point now);
  static Time FromUnix(std::int64_t seconds, int offsetSeconds = 0);
  bool IsZero() const { return !set; }
  std::int64_t Unix() const;  // whole seconds since the epoch
  Time AddSeconds(std::int64_t seconds) const;
  bool After(const Time& other) const;  // the zero time is before every set time
  bool Before(const Time& other) const;
  friend bool operator==(const Time& a, const Time& b) { return a.set == b.set && a.utc == b.utc; }
};

std::string FormatDB(const Time& t);          // "" for the zero time
std::string FormatRFC3339(const Time& t);     // "0001-01-01T00:00:00Z" for the zero time
Result<Time> ParseDB(std::string_view text);  // also accepts RFC 3339 ("T" separator, "Z")
Result<Time> ParseRFC3339(std::string_view text);
// The instant as a page shows it to people, in French and in the process's time zone (TZ, which
// the server takes from VARNETTO_TZ at start): "4 janv. 2027, 15:40". "" for the zero time.
std::string FormatFrench(const Time& t);

}  // namespace timefmt
