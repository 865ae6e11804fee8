/*
 * Turns points in time into database, RFC 3339 and French text, and reads the first two back. A
 * Time holds a UTC instant in nanoseconds, a zone offset that matters only for its text, and a
 * flag that tells a set time from the zero time. Reading has two stages: parse walks the text with
 * a Scanner into Fields, then build checks the ranges and computes the instant. Writing shifts the
 * instant by the offset and splits it into calendar parts, while the French form asks the C
 * library for the process's zone.
 */
#include "platform/timefmt/timefmt.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Go's zero time, 0001-01-01T00:00:00Z: the text that stands for "never set".
constexpr std::chrono::sys_days kZeroDay{std::chrono::year{1} / 1 / 1};
// Both bounds lie inside what 64-bit nanoseconds hold (about 9,223,372,036.85 s either way), so a
// fraction of up to 999,999,999 ns can still be added at either end.
constexpr std::int64_t kMinSeconds = -9'223'372'036LL + 1;
constexpr std::int64_t kMaxSeconds = 9'223'372'035LL;

// The local zone's offset at the instant `t`, as the C library knows it.
int localOffset(std::time_t t) {
  std::tm local{};
  // The offset is the one in force at `t`, not today's, because summer time changes it within a
  // year.
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// The sign goes before the zeros and does not count in the width: -5 at width 2 gives "-05". A
// number longer than `width` is written whole.
void appendPadded(std::string& out, long long v, int width) {
  // A 64-bit number has at most 19 digits, so to_chars cannot run out of room and its error code
  // can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  (void)ec;
  if (v < 0) out += '-';
  for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

// "2025-06-12" + sep + "14:26:21" + ".5" (fraction without trailing zeros, none when zero).
std::string wallClock(const Time& t, char sep) {
  const auto local = t.utc + seconds(t.offsetSeconds);
  // floor rounds towards the past, so the time within the day is never negative: one second before
  // 1970 is day -1 plus 86,399 s, which reads 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const auto inDay = local - day;
  const auto secs = std::chrono::floor<seconds>(inDay);
  const long long frac = (inDay - secs).count();
  const long long s = secs.count();
  std::string out;
  appendPadded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out += sep;
  appendPadded(out, s / 3600, 2);
  out += ':';
  appendPadded(out, s / 60 % 60, 2);
  out += ':';
  appendPadded(out, s % 60, 2);
  if (frac != 0) {
    std::string digits;
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 1000 ns
    // becomes "000001000", then "000001". Some digit is not 0 here, so the trimming below stops
    // before the string is empty.
    appendPadded(digits, frac, 9);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

// "+02:00" / "-05:30"; seconds of an offset are dropped, as in the usual layouts.
std::string offsetText(int offsetSeconds) {
  std::string out(1, offsetSeconds < 0 ? '-' : '+');
  // The sign is already written, so both parts are taken from the absolute value: -19800 gives 5
  // hours and 330 % 60 = 30 minutes, "-05:30".
  const int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  appendPadded(out, abs / 3600, 2);
  out += ':';
  appendPadded(out, abs / 60 % 60, 2);
  return out;
}

// Reads a text from its front; text_ is what remains unread. Digits and Char consume nothing when
// they fail, so a caller can try another character at the same place, as parse does with 'T' and
// the space. It holds only a view, so the text must outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool Digits(int count, int& out) {
    if (text_.size() < static_cast<std::size_t>(count)) return false;
    out = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    text_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }
  bool Char(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool Peek(char c) const { return !text_.empty() && text_.front() == c; }
  bool Done() const { return text_.empty(); }
  // Reads ".ddd…": up to nine digits count, further ones are dropped.
  bool Fraction(long long& nanos) {
    nanos = 0;
    if (!Char('.')) return true;
    int count = 0;
    while (!text_.empty() && text_.front() >= '0' && text_.front() <= '9') {
      // Digits past the ninth are consumed without being added, which keeps nanos below one
      // second.
      if (count < 9) nanos = nanos * 10 + (text_.front() - '0');
      ++count;
      text_.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" reads 5, then eight multiplications give
    // 500,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    // A point without digits is refused, whereas a missing fraction has already returned true with
    // nanos at 0.
    return count > 0;
  }

 private:
  std::string_view text_;
};

// The numbers as written; apart from the offset, which readZone bounds, their ranges are checked
// in build. The defaults serve for the parts a text may leave out.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  int offset = 0;
};

bool readDate(Scanner& s, Fields& f) {
  return s.Digits(4, f.year) && s.Char('-') && s.Digits(2, f.month) && s.Char('-') &&
         s.Digits(2, f.day);
}

bool readClock(Scanner& s, Fields& f) {
  return s.Digits(2, f.hour) && s.Char(':') && s.Digits(2, f.minute) && s.Char(':') &&
         s.Digits(2, f.second) && s.Fraction(f.nanos);
}

// "Z" or "+hh:mm" / "-hh:mm". `optional`: no zone at all means UTC.
bool readZone(Scanner& s, Fields& f, bool optional) {
  if (optional && s.Done()) return true;
  if (s.Char('Z')) return true;
  // The sign must be looked at before Char consumes it.
  const bool negative = s.Peek('-');
  if (!s.Char('+') && !s.Char('-')) return false;
  int h = 0, m = 0;
  if (!s.Digits(2, h) || !s.Char(':') || !s.Digits(2, m) || h > 23 || m > 59) return false;
  f.offset = (negative ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

Result<Time> build(const Fields& f, std::string_view text) {
  const std::chrono::year_month_day ymd{std::chrono::year{f.year},
                                        std::chrono::month{static_cast<unsigned>(f.month)},
                                        std::chrono::day{static_cast<unsigned>(f.day)}};
  // ok() refuses days that the month lacks, such as 2025-02-29. The fields come from digits alone
  // and cannot be negative, so upper bounds suffice for the clock. A leap second written as 60 is
  // refused.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return Fail(ErrorCode::Invalid, "parsing time \"" + std::string(text) + "\": out of range");
  }
  // Subtracting the offset turns local time into UTC: 16:26:21+02:00 becomes 14:26:21.
  const std::chrono::sys_seconds instant = std::chrono::sys_days{ymd} + std::chrono::hours(f.hour) +
                                           std::chrono::minutes(f.minute) + seconds(f.second) -
                                           seconds(f.offset);
  // This must precede the range check, which year 1 would fail. The instant is compared, not the
  // text, so 0001-01-01T01:00:00+01:00 gives the zero time too.
  if (instant == kZeroDay && f.nanos == 0) return Time{};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  const std::int64_t secs = instant.time_since_epoch().count();
  if (secs < kMinSeconds || secs > kMaxSeconds) {
    return Fail(ErrorCode::Invalid,
                "parsing time \"" + std::string(text) + "\": year out of range");
  }
  Time t;
  t.utc = std::chrono::sys_time<nanoseconds>(seconds(secs)) + nanoseconds(f.nanos);
  t.offsetSeconds = f.offset;
  t.set = true;
  return t;
}

Result<Time> parse(std::string_view text, bool rfc3339) {
  Scanner s(text);
  Fields f;
  bool ok = readDate(s, f);
  ok = ok && (s.Char('T') || (!rfc3339 && s.Char(' ')));
  // Each reader runs only if the one before it succeeded, and Done refuses text left over after
  // the zone.
  ok = ok && readClock(s, f) && readZone(s, f, !rfc3339) && s.Done();
  if (!ok) {
    return Fail(ErrorCode::Invalid, "parsing time \"" + std::string(text) + "\": bad format");
  }
  return build(f, text);
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point now) {
  Time t;
  t.utc = std::chrono::time_point_cast<nanoseconds>(now);
  t.offsetSeconds = localOffset(std::chrono::system_clock::to_time_t(now));
  t.set = true;
  return t;
}

namespace {

// Seconds past the representable range (years 1677 to 2262) are held at its ends.
std::int64_t clampSeconds(std::int64_t secs) {
  return secs < kMinSeconds ? kMinSeconds : secs > kMaxSeconds ? kMaxSeconds : secs;
}

}  // namespace

Time Time::FromUnix(std::int64_t secs, int offsetSeconds) {
  Time t;
  // The clamp comes before the conversion, since multiplying larger values by a billion would
  // overflow.
  t.utc = std::chrono::sys_time<nanoseconds>(seconds(clampSeconds(secs)));
  t.offsetSeconds = offsetSeconds;
  t.set = true;
  return t;
}

std::int64_t Time::Unix() const {
  return std::chrono::floor<seconds>(utc).time_since_epoch().count();
}

Time Time::AddSeconds(std::int64_t secs) const {
  // The copy keeps the offset and the flag, so the zero time stays unset whatever is added.
  Time t = *this;
  const std::int64_t now = std::chrono::floor<seconds>(utc).time_since_epoch().count();
  // The step is limited rather than the sum, because now + secs could itself overflow: from 100,
  // the largest step becomes 9,223,372,035 - 100.
  const std::int64_t room = secs > 0 ? kMaxSeconds - now : kMinSeconds - now;
  const std::int64_t step = secs > 0 ? std::min(secs, room) : std::max(secs, room);
  const auto fraction = utc - std::chrono::floor<seconds>(utc);
  t.utc = std::chrono::sys_time<nanoseconds>(seconds(now + step)) + fraction;
  return t;
}

bool Time::After(const Time& other) const {
  // Checked first, so of two zero times neither is after the other.
  if (!set) return false;
  if (!other.set) return true;
  return utc > other.utc;
}

bool Time::Before(const Time& other) const { return other.After(*this); }

std::string FormatDB(const Time& t) {
  // ParseDB refuses an empty text, so a caller that stored this one must handle it before parsing.
  if (!t.set) return "";
  return wallClock(t, ' ') + offsetText(t.offsetSeconds);
}

std::string FormatRFC3339(const Time& t) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  const std::string zone = t.offsetSeconds == 0 ? "Z" : offsetText(t.offsetSeconds);
  return wallClock(t, 'T') + zone;
}

Result<Time> ParseDB(std::string_view text) { return parse(text, false); }

Result<Time> ParseRFC3339(std::string_view text) { return parse(text, true); }

std::string FormatFrench(const Time& t) {
  if (t.IsZero()) return "";
  // The abbreviations French readers know from their own software (as CLDR gives them).
  static constexpr std::string_view kMonths[] = {"janv.", "févr.", "mars",  "avr.", "mai",  "juin",
                                                 "juil.", "août",  "sept.", "oct.", "nov.", "déc."};
  // offsetSeconds plays no part here: two times with the same instant read the same whatever their
  // offsets.
  const std::time_t at = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  localtime_r(&at, &local);
  std::string out;
  appendPadded(out, local.tm_mday, 1);
  out += ' ';
  // tm_mon counts from 0, so it indexes the table directly, while tm_year counts from 1900.
  out += kMonths[local.tm_mon];
  out += ' ';
  appendPadded(out, local.tm_year + 1900, 4);
  out += ", ";
  appendPadded(out, local.tm_hour, 2);
  out += ':';
  appendPadded(out, local.tm_min, 2);
  return out;
}

}  // namespace timefmt
