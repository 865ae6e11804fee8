#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Text and integers are appended as they stand; other values as their stream operator writes
// them.
TEST(Concat, WritesEachKindOfValueAsAStreamWould) {
  const std::string owned = "owned";
  const std::string_view view = "view";
  EXPECT_EQ(logging::Concat("a ", owned, ' ', view, " ", std::int64_t{-42}, " ",
                            std::uint64_t{18446744073709551615u}, " ", 0, " ", 2.5, " ", true),
            "a owned view -42 18446744073709551615 0 2.5 1");
}

// A value that logs while its own line is being put together.
struct LogsWhenPrinted {
  friend std::ostream& operator<<(std::ostream& out, const LogsWhenPrinted&) {
    logging::Out("inner ", 1);
    return out << "value";
  }
};

// Each line is put together in a buffer the thread keeps: neither a line put together inside
// another nor a long line before a short one leaves anything of one in the other.
TEST(Out, LinesPutTogetherOneInsideAnotherStayApart) {
  testing::internal::CaptureStdout();
  logging::Out("outer ", LogsWhenPrinted{}, " end");
  logging::Out(std::string(10000, 'x'), 2);
  logging::Out("short");
  logging::Out("outer ", LogsWhenPrinted{}, " end");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "inner 1\nouter value end\n" +
                                                        std::string(10000, 'x') +
                                                        "2\nshort\ninner 1\nouter value end\n");
}

// Lines from many threads reach the stream whole, none lost and none mixed with another.
TEST(Out, LinesOfConcurrentThreadsStayWhole) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logging::Out("thread ", t, " line ", i, " end");
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStdout());
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 8u * 200u);
}

// A thread that must not wait writes its line to a file (or a device), never to a pipe whose
// reader could keep it waiting: there it is told so and nothing is written.
TEST(Out, WithoutWaitingWritesToFilesAndLeavesPipesAlone) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(logging::OutWithoutWaiting("to a file ", 1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to a file 1\n");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  const bool written = logging::OutWithoutWaiting("to a pipe");
  logging::Out("waits if it must");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(ends[1]);
  EXPECT_FALSE(written);
  std::string got(256, '\0');
  const ssize_t n = ::read(ends[0], got.data(), got.size());
  ::close(ends[0]);
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, "waits if it must\n");
}

}  // namespace
