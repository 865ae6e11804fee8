/*
 * Turns points in time into the text kept in the library tables, and calendar dates into the same
 * layout at midnight UTC. clockNow reads the wall clock, has localClockText render it in the
 * process's zone, then appends the time elapsed on a steady clock since program load.
 * dateClockText stands apart: it checks its input and appends a fixed suffix, so neither clock nor
 * zone affects it.
 */
#include "library/clock_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace library {
namespace {

// Taken while the program loads, so the elapsed part counts from the start of the process.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// ".5897" for 589700000 ns; "" for 0.
std::string fraction(long long nanos) {
  if (nanos == 0) return "";
  // Zero has left already, so some digit is nonzero and the trimming loop stops before the point.
  // Padding to nine keeps the place value: 1 ns gives ".000000001".
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09lld", nanos);
  std::string out = std::string(".") + digits;
  while (out.back() == '0') out.pop_back();
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

std::string localClockText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the remainder is never negative even before 1970: -0.25 s
  // becomes second -1 and 750000000 ns.
  const auto whole = floor<seconds>(t);
  const long long nanos = duration_cast<nanoseconds>(t - whole).count();
  const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(whole));
  std::tm local{};
  localtime_r(&secs, &local);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char zone[64];
  const std::size_t n = std::strftime(zone, sizeof zone, " %z %Z", &local);
  return date + fraction(nanos) + std::string(zone, n);
}

std::string clockNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const long long since = duration_cast<nanoseconds>(steady_clock::now() - kProcessStart).count();
  char reading[48];
  std::snprintf(reading, sizeof reading, " m=+%lld.%09lld", since / 1000000000, since % 1000000000);
  return localClockText(now) + reading;
}

std::optional<std::string> dateClockText(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string_view y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
  // number ignores parse errors, so only digits may reach it; ok() below then rejects dates such
  // as 2023-02-29.
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(number(y)),
                                        std::chrono::month(static_cast<unsigned>(number(m))),
                                        std::chrono::day(static_cast<unsigned>(number(d)))};
  if (!ymd.ok()) return std::nullopt;
  return std::string(date) + " 00:00:00 +0000 UTC";
}

}  // namespace library
