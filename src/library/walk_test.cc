/*
 * Checks the folder walk and its path helpers, the walk against real folders made in the temporary
 * directory. The helper visits runs walkTree with a visitor that turns each entry into one line of
 * text and an entry's error into the end of the walk, so a test compares order, paths and sizes as
 * one list. TempDir owns a test's folder and removes it when the test ends. Permission bits do not
 * stop root, so visitsAsNobody does the same run in a child process without privileges.
 */
#include "library/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace library {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed (permissions restored) after.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "walk-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    // The folder it makes is open to its owner only.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec)) {
      // A folder gets its permissions back before the iterator steps into it, so its contents can
      // be listed and removed. Links are left out because changing permissions through one would
      // change its target.
      if (e.is_directory(ec) && !e.is_symlink(ec))
        fs::permissions(e.path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // walk reads its size.
  std::ofstream(path, std::ios::binary) << text;
}

// "path|d|size" per visit ("f" for non-directories), "path|error: message" for failed ones.
std::vector<std::string> visits(const std::string& root, Status* result = nullptr,
                                int stopAfter = -1) {
  std::vector<std::string> seen;
  const Status walked = walkTree(root, [&](const WalkEntry& e) -> Status {
    // Tested first, because a directory that could not be listed arrives with both isDir and error
    // set.
    if (e.error) {
      seen.push_back(e.path + "|error: " + *e.error);
      return Fail(ErrorCode::Internal, *e.error);
    }
    // A directory's size is left empty, so its line ends in "|", as in "root|d|".
    seen.push_back(e.path + "|" + e.name + "|" + (e.isDir ? "d" : "f") + "|" +
                   (e.isDir ? "" : std::to_string(e.size)));
    // The entry is recorded before the walk is ended, so stopAfter 2 gives two lines; the default
    // -1 never stops.
    if (stopAfter >= 0 && static_cast<int>(seen.size()) == stopAfter) {
      return Fail(ErrorCode::Internal, "enough");
    }
    return {};
  });
  if (result != nullptr) *result = walked;
  return seen;
}

// root/
//   .hidden  a.mkv  b/c.avi  b/d/  link -> b  Z.txt
TEST(WalkTree, VisitsDepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir tmp;
  const fs::path root = tmp.Path() / "root";
  fs::create_directories(root / "b" / "d");
  writeFile(root / ".hidden", "h");
  writeFile(root / "a.mkv", "12345");
  writeFile(root / "b" / "c.avi", "abc");
  writeFile(root / "Z.txt", "");
  // The target is relative to the link's own folder, so it leads to root/b. A walk that followed
  // it would list c.avi a second time.
  fs::create_directory_symlink("b", root / "link");

  Status result;
  const std::string r = root.string();
  // Upper case sorts before lower case in byte order, so Z.txt precedes a.mkv, and "." comes
  // before both. The contents of b come before link, its next sibling.
  const std::vector<std::string> want = {
      r + "|root|d|", r + "/.hidden|.hidden|f|1", r + "/Z.txt|Z.txt|f|0", r + "/a.mkv|a.mkv|f|5",
      r + "/b|b|d|",  r + "/b/c.avi|c.avi|f|3",   r + "/b/d|d|d|",        r + "/link|link|f|0"};
  EXPECT_EQ(visits(r, &result), want);
  EXPECT_TRUE(result);
}

TEST(WalkTree, PathsBelowTheRootAreCleanAndTheRootIsAsGiven) {
  TempDir tmp;
  fs::create_directories(tmp.Path() / "x" / "y");
  writeFile(tmp.Path() / "x" / "y" / "f", "");
  const std::string given = tmp.Path().string() + "//x/";
  const std::string clean = tmp.Path().string() + "/x";
  const std::vector<std::string> want = {given + "|x|d|", clean + "/y|y|d|", clean + "/y/f|f|f|0"};
  EXPECT_EQ(visits(given), want);
}

TEST(WalkTree, ARootThatIsAFileIsTheOnlyEntry) {
  TempDir tmp;
  writeFile(tmp.Path() / "one.mkv", "xy");
  const std::string r = (tmp.Path() / "one.mkv").string();
  EXPECT_EQ(visits(r), std::vector<std::string>{r + "|one.mkv|f|2"});
}

TEST(WalkTree, AMissingRootReachesTheVisitorWithItsError) {
  TempDir tmp;
  const std::string r = (tmp.Path() / "nope").string();
  Status result;
  EXPECT_EQ(visits(r, &result),
            std::vector<std::string>{r + "|error: lstat " + r + ": no such file or directory"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "lstat " + r + ": no such file or directory");
}

// The C calls read a path only up to a NUL byte: "<dir>\0x" would be listed as <dir> again at
// every level of "<dir>\0x/sub/sub/…", without end. Such a root names no file at all.
TEST(WalkTree, ARootHoldingANulByteNamesNoFile) {
  TempDir tmp;
  fs::create_directories(tmp.Path() / "sub");
  // The length 2 is needed: without it the string would end at the NUL byte and be empty.
  const std::string r = tmp.Path().string() + std::string("\0x", 2);
  Status result;
  EXPECT_EQ(visits(r, &result),
            std::vector<std::string>{r + "|error: lstat " + r + ": invalid argument"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "lstat " + r + ": invalid argument");
}

TEST(WalkTree, AVisitorErrorEndsTheWalk) {
  TempDir tmp;
  for (const char* name : {"a", "b", "c"}) writeFile(tmp.Path() / name, "");
  Status result;
  // The first visit is the root itself and the second is "a", so "b" and "c" are not reached.
  EXPECT_EQ(visits(tmp.Path().string(), &result, 2).size(), 2u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "enough");
}

// Runs visits(root) as the unprivileged user "nobody" in a child process, for when the tests
// run as root (whom permission bits do not stop). Lines come back through a pipe.
std::vector<std::string> visitsAsNobody(const std::string& root) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // The group goes first: once the user is no longer root, the process may not change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out;
    for (const std::string& line : visits(root)) out += line + "\n";
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // _exit leaves without running destructors, so the child does not remove the TempDir that the
    // parent still uses, nor flush output buffered before the fork.
    _exit(written ? 0 : 3);
  }
  // While the parent held this end open, the read loop below would never see the end of the data.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waited for only after the pipe is drained; a child blocked on a full pipe would otherwise
  // never exit.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(WalkTree, AnUnreadableFolderEndsTheWalkAfterTheEntriesBeforeIt) {
  TempDir tmp;
  fs::create_directories(tmp.Path() / "b");
  writeFile(tmp.Path() / "a", "");
  writeFile(tmp.Path() / "c", "");
  // mkdtemp left the folder closed to other users, and "nobody" must be able to list it.
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
  // Reading b's status needs only access to its parent, so lstat succeeds and the error comes from
  // opening it.
  ASSERT_EQ(chmod((tmp.Path() / "b").c_str(), 0), 0);
  const std::string r = tmp.Path().string();
  const std::vector<std::string> want = {r + "|" + tmp.Path().filename().string() + "|d|",
                                         r + "/a|a|f|0",
                                         r + "/b|error: open " + r + "/b: permission denied"};
  EXPECT_EQ(geteuid() == 0 ? visitsAsNobody(r) : visits(r), want);
}

TEST(CleanFilePath, GivesTheLexicalCleanForm) {
  struct Case {
    std::string_view in, out;
  };
  // ".." removes the element before it. In "a/b/../../.." the first two empty the list and the
  // third stays, giving ".."; under a leading "/" there is nothing above, so it is dropped.
  const Case cases[] = {{"", "."},
                        {".", "."},
                        {"a//b", "a/b"},
                        {"a/./b/", "a/b"},
                        {"a/../b", "b"},
                        {"../a", "../a"},
                        {"/../a", "/a"},
                        {"//x", "/x"},
                        {"upload/Film/", "upload/Film"},
                        {"a/b/../../..", ".."},
                        {"./x", "x"},
                        {"/", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanFilePath(c.in), c.out);
  }
}

TEST(BaseName, IsTheLastElement) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {{"upload/Film", "Film"},
                        {"upload/Film/", "Film"},
                        {"a.mkv", "a.mkv"},
                        {"/", "/"},
                        {"", "."},
                        {"x//", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseName(c.in), c.out);
  }
}

}  // namespace
}  // namespace library
