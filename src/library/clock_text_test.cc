/*
 * Checks the clock texts against exact strings, with the process's zone pinned through TZ where
 * the result depends on it. ZoneScope sets the zone and restores it at scope end, and at builds
 * the instant from a UTC day and an offset. The current time can't be known beforehand, so only
 * the shape of its text is matched.
 */
#include "library/clock_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace library {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Sets the process's zone for one test and puts the previous one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into old_ because the setenv below may overwrite the text getenv points to; tzset
    // then makes the C library take up the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which the destructor restores by unsetting it, not by setting an
  // empty value.
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point at(std::chrono::sys_days day, std::chrono::nanoseconds t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(day + t);
}

TEST(ClockText, LocalTimeWithFractionOffsetAndZone) {
  const auto day = sys_days{std::chrono::year{2025} / 3 / 14};
  struct Case {
    const char* zone;
    std::chrono::nanoseconds sinceMidnightUTC;
    std::string text;
  };
  const Case cases[] = {
      {"Europe/Paris", 8h + 26min + 53s + 589700000ns, "2025-03-14 09:26:53.5897 +0100 CET"},
      {"UTC", 8h + 26min + 53s, "2025-03-14 08:26:53 +0000 UTC"},
      {"UTC", 1ns, "2025-03-14 00:00:00.000000001 +0000 UTC"},
      {"Europe/Paris", 23h + 30min, "2025-03-15 00:30:00 +0100 CET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZoneScope zone(c.zone);
    EXPECT_EQ(localClockText(at(day, c.sinceMidnightUTC)), c.text);
  }
}

TEST(ClockText, NowCarriesTheElapsedReading) {
  ZoneScope zone("Europe/Paris");
  // The fraction is optional because a whole second prints none; CES?T takes both winter and
  // summer time.
  const std::regex form(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? [+-]\d{4} CES?T m=\+\d+\.\d{9}$)");
  const std::string now = clockNow();
  EXPECT_TRUE(std::regex_match(now, form)) << now;
}

TEST(ClockText, ReleaseDatesAreMidnightUTC) {
  struct Case {
    const char* date;
    std::optional<std::string> text;
  };
  // "2010-13-01" has the right shape and falls only at the calendar check; "abcd-ef-gh" falls at
  // the digit check.
  const Case cases[] = {{"2010-07-16", "2010-07-16 00:00:00 +0000 UTC"},
                        {"2024-02-29", "2024-02-29 00:00:00 +0000 UTC"},
                        {"2023-02-29", std::nullopt},
                        {"2010-13-01", std::nullopt},
                        {"2010-7-16", std::nullopt},
                        {"2010-07-16T00", std::nullopt},
                        {"", std::nullopt},
                        {"abcd-ef-gh", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(dateClockText(c.date), c.text);
  }
}

}  // namespace
}  // namespace library
