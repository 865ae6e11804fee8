// The small helpers of platform that the other units share: decimal integers, ASCII case, UTF-8
// sequences and bounds, and the operating-system owners and texts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/sys/sys.h"
#include "platform/utf8.h"

namespace {

// With kPlusOrMinus, Parse strips the "+" itself because from_chars accepts only a minus. That is
// why "+-5" needs its own refusal: the remaining "-5" would otherwise be read as a number. A lone
// "+" leaves an empty text, which is refused too.
TEST(Decimal, WholeTextOnlyWithTheSignsAllowed) {
  using decimal::Sign;
  struct Case {
    const char* text;
    Sign sign;
    std::optional<std::int64_t> want;
  };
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
  // kMinus lets "-1" past Parse's own sign check; from_chars then finds no digit to start on for
  // an unsigned type and reports an error.
  EXPECT_EQ(decimal::Parse<std::uint64_t>("-1", decimal::Sign::kMinus), std::nullopt);
}

TEST(Ascii, OnlyASCIILettersChangeCase) {
  // C3 89 and C3 A9 are the UTF-8 bytes of É and é: neither changes, so a character of several
  // bytes is never broken.
  EXPECT_EQ(ascii::ToLower("Content-TYPE \xC3\x89t\xC3\xA9"), "content-type \xC3\x89t\xC3\xA9");
  EXPECT_EQ(ascii::ToUpper("mkv-\xC3\xA9"), "MKV-\xC3\xA9");
  EXPECT_TRUE(ascii::EqualFold("X-Forwarded-For", "x-forwarded-for"));
  EXPECT_FALSE(ascii::EqualFold("abc", "abcd"));
  EXPECT_TRUE(ascii::StartsWithFold("HTTPS://example.org", "https://"));
  EXPECT_FALSE(ascii::StartsWithFold("http", "https://"));
}

TEST(Sys, ErrnoTextIsLowerCaseAndFdClosesOnce) {
  EXPECT_EQ(sys::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(sys::ErrnoText(EACCES), "permission denied");

  // Kept outside the block so that the descriptor's number can still be probed after its owner is
  // gone.
  int raw = -1;
  {
    sys::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    sys::Fd moved = std::move(fd);
    EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): the moved-from owner owns nothing
    EXPECT_EQ(moved.get(), raw);
  }
  // Nothing may open a file between the end of the block and this probe, or the number could be in
  // use again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner went
  EXPECT_EQ(errno, EBADF);
}

}  // namespace

namespace {

// The result is the length in bytes of the character at the offset, and 0 where the bytes form
// none. ED A0 80 would decode to U+D800 and F4 90 80 80 to U+110000, one past the last code point.
TEST(UTF8, SequencesAreWellFormedOrNone) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x80\xA6", 3},
      {"\xF0\x9F\x8E\xAC", 4},
      {"\xC3", 0},              // cut short
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\x80", 0},              // a continuation alone
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8::SequenceAt(c.text, 0), c.want);
  }
}

// The bound counts characters, not bytes, and the ellipsis is one of them: "abcd" bounded to 3
// keeps two letters and the mark. A text that fits comes back unchanged.
TEST(UTF8, BoundedCutsOnACharacterAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The literals with \xFF are split because a hex escape takes in every hex digit after it, and
  // "c" and "d" are hex digits.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"ééé", 3, "ééé"},  // six bytes, three characters
      {"éééé", 3, "éé…"},
      {"a🎬🎬🎬", 3, "a🎬…"},
      {"ab\xFF"
       "cd",
       4,
       "ab\xFF"
       "…"},  // a stray byte is one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8::Bounded(c.text, c.max), c.want);
  }
  const std::string title(10u << 20, 'x');  // what a hostile peer may send
  const std::string bounded = utf8::Bounded(title, 500);
  // That is 500 characters but 502 bytes, as the ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(bounded, std::string(499, 'x') + "…");
}

}  // namespace
