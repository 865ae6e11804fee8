/*
 * Checks IsPathValid against real file system entries instead of a mock, comparing the exact
 * reason texts. Each test gets its own temporary directory, filled before it runs and removed
 * after it, so tests cannot see each other's entries.
 */
#include "download/path_validation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace download {
namespace {

namespace fs = std::filesystem;

// A fresh directory holding one of each kind of entry the validation has to judge.
class PathZoo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pathzoo-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `tmpl` must be writable and is read
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "dir");
    std::ofstream(root_ / "file.txt") << "x";
    fs::create_directory_symlink(root_ / "dir", root_ / "link-to-dir");
    fs::create_symlink(root_ / "file.txt", root_ / "link-to-file");
    fs::create_symlink(root_ / "gone", root_ / "dangling");
    // The two links point at each other, so following either never ends. The first is made while
    // its target is still missing, which a symbolic link allows.
    fs::create_symlink(root_ / "loop-b", root_ / "loop-a");
    fs::create_symlink(root_ / "loop-a", root_ / "loop-b");
    ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
    makeSocket(root_ / "sock");
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, a failed cleanup does not throw out of TearDown.
    fs::remove_all(root_, ec);
  }
  void makeSocket(const fs::path& at) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = at.string();
    // Strictly less, so that the zeroed address keeps a NUL after the copied path.
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    p.copy(addr.sun_path, p.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the socket file stays on disk
  }
  std::string at(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(PathZoo, AcceptsDirectoriesAndRegularFilesThroughLinks) {
  for (const std::string name : {"dir", "file.txt", "link-to-dir", "link-to-file", "dir/"}) {
    SCOPED_TRACE(name);
    const Status s = IsPathValid(at(name));
    // The message is evaluated only when the check fails, that is, when there is an error to read.
    EXPECT_TRUE(s) << s.error().message;
  }
  EXPECT_TRUE(IsPathValid("/"));
}

TEST_F(PathZoo, GivesTheReasonForEverythingElse) {
  struct Case {
    std::string path, reason;
  };
  // A path through a regular file fails differently from a missing one, so it gets the system's
  // text. The NUL case needs the explicit length 3, or the string would stop at "a".
  const Case cases[] = {
      {"", "path is empty"},
      {at("missing"), "path does not exist"},
      {at("dangling"), "path does not exist"},
      {at("dir/missing/deeper"), "path does not exist"},
      {at("pipe"), "path is neither a file nor a directory"},
      {at("sock"), "path is neither a file nor a directory"},
      {"/dev/null", "path is neither a file nor a directory"},
      {at("file.txt/inside"),
       "unable to access path: stat " + at("file.txt/inside") + ": not a directory"},
      {at("loop-a"),
       "unable to access path: stat " + at("loop-a") + ": too many levels of symbolic links"},
      {std::string("a\0b", 3),
       "unable to access path: stat " + std::string("a\0b", 3) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status s = IsPathValid(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.reason);
  }
}

TEST_F(PathZoo, ReportsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  fs::create_directory(root_ / "closed");
  fs::create_directory(root_ / "closed" / "inner");
  fs::permissions(root_ / "closed", fs::perms::none);
  const Status s = IsPathValid(at("closed/inner"));
  // Permissions come back before the assertions: a failed ASSERT leaves the test at once, and
  // TearDown could not empty a closed directory.
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "unable to access path: stat " + at("closed/inner") + ": permission denied");
}

}  // namespace
}  // namespace download
