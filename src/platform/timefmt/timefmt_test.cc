/*
 * Checks the text forms, parsing, arithmetic and French dates of timefmt, mostly with tables of
 * cases run in a loop. The format cases are also parsed back, so writer and reader are held to
 * each other as well as to the expected text. The last test changes the process's TZ variable and
 * puts it back at the end, because the current-time test and other code in the process read the
 * same zone.
 */
#include "platform/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using std::chrono::nanoseconds;

// 2025-06-12 14:26:21 UTC.
constexpr std::int64_t kJune12 = 1749738381;

// FromUnix takes whole seconds only, so the fraction is added afterwards. It counts forward even
// before 1970: -1 with 500,000,000 ns is half a second before the epoch.
timefmt::Time at(std::int64_t unix, std::int64_t nanos, int offset) {
  timefmt::Time t = timefmt::Time::FromUnix(unix, offset);
  t.utc += nanoseconds(nanos);
  return t;
}

TEST(TimeFormat, DatabaseAndRFC3339Texts) {
  struct Case {
    const char* what;
    timefmt::Time t;
    std::string db, rfc;
  };
  const Case cases[] = {
      {"half second, +02:00", at(kJune12, 500'000'000, 7200), "2025-06-12 16:26:21.5+02:00",
       "2025-06-12T16:26:21.5+02:00"},
      {"whole second, UTC", at(kJune12, 0, 0), "2025-06-12 14:26:21+00:00", "2025-06-12T14:26:21Z"},
      {"nine digits, west", at(kJune12, 123456789, -5 * 3600 - 1800),
       "2025-06-12 08:56:21.123456789-05:30", "2025-06-12T08:56:21.123456789-05:30"},
      {"trailing zeros dropped", at(kJune12, 120'000'000, 0), "2025-06-12 14:26:21.12+00:00",
       "2025-06-12T14:26:21.12Z"},
      {"before 1970", at(-1, 0, 0), "1969-12-31 23:59:59+00:00", "1969-12-31T23:59:59Z"},
      {"across midnight", at(kJune12 + std::int64_t{10} * 3600, 0, 3600),
       "2025-06-13 01:26:21+01:00", "2025-06-13T01:26:21+01:00"},
      {"zero time", timefmt::Time{}, "", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(timefmt::FormatDB(c.t), c.db);
    EXPECT_EQ(timefmt::FormatRFC3339(c.t), c.rfc);
    // The zero time's database text is empty, which ParseDB refuses, so there is nothing to read
    // back.
    if (c.t.IsZero()) continue;
    auto back = timefmt::ParseDB(c.db);
    // Stops the test before an error result is dereferenced below, and prints the parser's
    // message.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.t);
    // Equality of times ignores the offset, so it needs a check of its own.
    EXPECT_EQ(back->offsetSeconds, c.t.offsetSeconds);
    auto rfc = timefmt::ParseRFC3339(c.rfc);
    ASSERT_TRUE(rfc) << rfc.error().message;
    EXPECT_EQ(*rfc, c.t);
  }
}

// Each text goes through both parsers. Where the two flags differ, the text has a space as
// separator or lacks a zone, which only the database form allows.
TEST(TimeParse, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    bool db, rfc;
  };
  const Case cases[] = {
      {"2025-06-12T14:26:21Z", true, true},
      {"2025-06-12 14:26:21Z", true, false},
      {"2025-06-12 14:26:21", true, false},  // no zone: UTC
      {"2025-06-12T14:26:21.1234567891+01:00", true, true},
      {"2025-06-12T14:26:21", true, false},
      {"2025-02-29T00:00:00Z", false, false},
      {"2024-02-29T00:00:00Z", true, true},
      {"2025-13-01T00:00:00Z", false, false},
      {"2025-06-12T24:00:00Z", false, false},
      {"2025-06-12T14:60:00Z", false, false},
      {"2025-06-12T14:26:21+24:00", false, false},
      {"2025-06-12T14:26:21.Z", false, false},
      {"2025-06-12T14:26:21Zjunk", false, false},
      {"20250612T142621Z", false, false},
      {"9999-12-31T23:59:59Z", false, false},  // past what 64-bit nanoseconds hold
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<bool>(timefmt::ParseDB(c.text)), c.db);
    EXPECT_EQ(static_cast<bool>(timefmt::ParseRFC3339(c.text)), c.rfc);
  }
  auto noZone = timefmt::ParseDB("2025-06-12 14:26:21");
  ASSERT_TRUE(noZone);
  // Comparing with the known instant shows that a missing zone is read as UTC and not as the local
  // zone.
  EXPECT_EQ(noZone->Unix(), kJune12);
}

// Year 1 lies far outside the range of 64-bit nanoseconds, so this text passes only because build
// recognises it before checking the range. Both spellings of UTC must lead there.
TEST(TimeParse, ZeroTimeTextGivesTheZeroTime) {
  auto zero = timefmt::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  auto dbZero = timefmt::ParseDB("0001-01-01 00:00:00+00:00");
  ASSERT_TRUE(dbZero);
  EXPECT_TRUE(dbZero->IsZero());
}

TEST(TimeArithmetic, OrderingAndSeconds) {
  const timefmt::Time a = timefmt::Time::FromUnix(100);
  const timefmt::Time b = a.AddSeconds(60);
  EXPECT_EQ(b.Unix(), 160);
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Before(b));
  // The order is strict: a time is not after itself.
  EXPECT_FALSE(a.After(a));
  EXPECT_TRUE(a.After(timefmt::Time{}));
  EXPECT_FALSE(timefmt::Time{}.After(a));
  EXPECT_TRUE(timefmt::Time{}.Before(a));
  EXPECT_EQ(at(kJune12, 999'999'999, 0).Unix(), kJune12);
  // Half a second before the epoch lies in second -1; truncation towards zero would give 0.
  EXPECT_EQ(at(-1, 500'000'000, 0).Unix(), -1);
  // Same instant in two zones is the same time.
  EXPECT_EQ(timefmt::Time::FromUnix(kJune12, 3600), timefmt::Time::FromUnix(kJune12, 0));
  // Huge steps (a service's expires_in) saturate instead of overflowing.
  const auto far = timefmt::Time::Now().AddSeconds(std::numeric_limits<std::int64_t>::max());
  // A sum that wrapped around would land in the past and fail here.
  EXPECT_TRUE(far.After(timefmt::Time::Now()));
  const auto past = timefmt::Time::Now().AddSeconds(std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(past.Before(timefmt::Time::Now()));
  EXPECT_FALSE(timefmt::FormatRFC3339(far).empty());
}

TEST(TimeNow, IsSetAndCarriesTheLocalOffset) {
  const timefmt::Time now = timefmt::Time::Now();
  EXPECT_FALSE(now.IsZero());
  std::time_t t = static_cast<std::time_t>(now.Unix());
  std::tm local{};
  // Asks the C library about the same instant, so the comparison holds even if the offset changes
  // around the time of the run.
  localtime_r(&t, &local);
  EXPECT_EQ(now.offsetSeconds, local.tm_gmtoff);
  auto back = timefmt::ParseDB(timefmt::FormatDB(now));
  ASSERT_TRUE(back);
  // The text must carry the fraction to the last nanosecond for this to hold.
  EXPECT_EQ(*back, now);
}

}  // namespace

namespace {

// Dates for people, in the process's zone: the server sets it from VARNETTO_TZ before any
// thread starts, as this test does before reading.
TEST(FormatFrench, WritesTheDayMonthYearAndTimeInTheProcesssZone) {
  const char* before = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `before` serves only
  // to tell whether TZ was set at all.
  const std::string kept = before != nullptr ? before : "";
  struct Case {
    const char* zone;
    std::int64_t unix;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 1767225600, "1 janv. 2026, 00:00"},
      {"Europe/Paris", 1767225600, "1 janv. 2026, 01:00"},
      {"Europe/Paris", 1786435200, "11 août 2026, 10:00"},  // summer time
      {"America/New_York", 1798761599, "31 déc. 2026, 18:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    // localtime_r is not required to reread TZ by itself, so the new zone is loaded explicitly.
    tzset();
    // The winter and summer cases for Paris show one and two hours added to UTC. The New York case
    // starts at 23:59:59 UTC, moves back five hours and drops the seconds, giving 18:59.
    EXPECT_EQ(timefmt::FormatFrench(timefmt::Time::FromUnix(c.unix)), c.want);
  }
  EXPECT_EQ(timefmt::FormatFrench(timefmt::Time{}), "");
  // An unset TZ and an empty one can mean different zones, so a variable that was absent is
  // removed again rather than set to "".
  if (before != nullptr) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Without this the C library could go on using the last case's zone.
  tzset();
}

}  // namespace
