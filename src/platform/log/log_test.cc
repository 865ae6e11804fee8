#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OneLine, EscapesControlCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"plain é ✓", "plain é ✓"},
                        {"a\nb\rc", "a\\nb\\rc"},
                        {"tab\tkept", "tab\tkept"},
                        {std::string("nul\0\x1b\x7f", 6), "nul\\x00\\x1b\\x7f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(logging::OneLine(c.in), c.out);
  }
}

}  // namespace
