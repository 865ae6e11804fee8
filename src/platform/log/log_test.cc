#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

// A file name may hold any bytes: what is not UTF-8 reaches the log escaped, the rest whole.
TEST(Out, BytesThatAreNotUTF8AreEscaped) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logging::Out("Film\xff\xfe.mkv é \xc3 ✓ \xed\xa0\x80 end");
  logging::Std("x\x80y");
  logging::Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Film\\xff\\xfe.mkv é \\xc3 ✓ \\xed\\xa0\\x80 end\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" x\\x80y\n")) << err;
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
  threads.reserve(8);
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

// A line given with a callback never makes its caller write: the logger's thread writes it, in
// its order among the others, then calls back. Stdout here is a pipe nobody reads yet, where a
// write would wait: the caller returns all the same, and the callback comes once it is read.
TEST(Out, ALineWithACallbackIsWrittenByAnotherThreadThenCallsBack) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  const std::string big(100000, 'x');  // more than the pipe holds
  std::atomic<int> called{0};
  std::atomic<bool> calledBeforeRead{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> calledOnCaller{false};
  logging::OutThen([&] { ++called; }, big);
  logging::OutThen(
      [&] {
        ++called;
        calledOnCaller = std::this_thread::get_id() == caller;
      },
      "after ", 2);
  calledBeforeRead = called.load() > 0;
  std::string got;
  char buffer[65536];
  while (got.size() < big.size() + 1 + 8) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  logging::Flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(ends[1]);
  ::close(ends[0]);
  EXPECT_FALSE(calledBeforeRead.load());
  EXPECT_EQ(got, big + "\nafter 2\n");
  EXPECT_EQ(called.load(), 2);
  EXPECT_FALSE(calledOnCaller.load());
}

}  // namespace
