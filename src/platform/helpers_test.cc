// The small helpers of platform that the other units share: decimal integers, ASCII case and
// the operating-system owners and texts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/sys/sys.h"

namespace {

TEST(Decimal, WholeTextOnlyWithTheSignsAllowed) {
  using decimal::Sign;
  struct Case {
    const char* text;
    Sign sign;
    std::optional<std::int64_t> want;
  };
  // "+-5" loses its plus first and is then refused for the minus left over, while a lone "+"
  // leaves an empty text. "+5" under kMinus fails because from_chars reads no plus sign. "0x10"
  // and "1e3" parse a leading 0 and 1 but stop at the letter, and the leftover text refuses them.
  const Case cases[] = {
      {"42", Sign::kNone, 42},
      {"007", Sign::kNone, 7},
      {"9223372036854775807", Sign::kNone, INT64_MAX},
      {"9223372036854775808", Sign::kNone, std::nullopt},  // past the range
      {"-5", Sign::kNone, std::nullopt},
      {"-5", Sign::kMinus, -5},
      {"+5", Sign::kMinus, std::nullopt},
      {"+5", Sign::kPlusOrMinus, 5},
      {"-9223372036854775808", Sign::kPlusOrMinus, INT64_MIN},
      {"+-5", Sign::kPlusOrMinus, std::nullopt},
      {"+", Sign::kPlusOrMinus, std::nullopt},
      {"", Sign::kPlusOrMinus, std::nullopt},
      {" 5", Sign::kNone, std::nullopt},
      {"5 ", Sign::kNone, std::nullopt},
      {"0x10", Sign::kNone, std::nullopt},
      {"1e3", Sign::kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal::Parse<std::int64_t>(c.text, c.sign), c.want);
  }
  EXPECT_EQ(decimal::Parse<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // kMinus lets the minus through to from_chars, which does not accept one for an unsigned type,
  // so the result is nullopt and not a wrapped value.
  EXPECT_EQ(decimal::Parse<std::uint64_t>("-1", decimal::Sign::kMinus), std::nullopt);
}

TEST(Ascii, OnlyASCIILettersChangeCase) {
  // The escapes are the UTF-8 bytes of É and é. A conversion that went past ASCII would turn the
  // first into the second; here both must come through unchanged.
  EXPECT_EQ(ascii::ToLower("Content-TYPE \xC3\x89t\xC3\xA9"), "content-type \xC3\x89t\xC3\xA9");
  EXPECT_EQ(ascii::ToUpper("mkv-\xC3\xA9"), "MKV-\xC3\xA9");
  EXPECT_TRUE(ascii::EqualFold("X-Forwarded-For", "x-forwarded-for"));
  // One text is a prefix of the other, so the lengths have to count too.
  EXPECT_FALSE(ascii::EqualFold("abc", "abcd"));
  EXPECT_TRUE(ascii::StartsWithFold("HTTPS://example.org", "https://"));
  // The text is shorter than the prefix, which must give false without reading past its end.
  EXPECT_FALSE(ascii::StartsWithFold("http", "https://"));
}

TEST(Sys, ErrnoTextIsLowerCaseAndFdClosesOnce) {
  EXPECT_EQ(sys::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(sys::ErrnoText(EACCES), "permission denied");

  // Kept outside the inner scope so that the descriptor number can still be checked once both
  // owners are gone.
  int raw = -1;
  {
    sys::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    sys::Fd moved = std::move(fd);
    EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): the moved-from owner owns nothing
    EXPECT_EQ(moved.get(), raw);
  }
  // F_GETFD changes nothing and fails with EBADF on a number that is not open, which shows that
  // the destructor of `moved` closed it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner went
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
