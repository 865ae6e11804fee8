// The database file itself: how it is opened, how the liveness check sees a file that cannot be
// read, and the backup copy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/backup.h"
#include "db/db.h"
#include "db/file_handle.h"
#include "tests/support/temp_db.h"

namespace fs = std::filesystem;

namespace {

using testsupport::OpenOrFail;
using testsupport::Strings;
using testsupport::TempDir;

TEST(DbOpen, CreatesTheFileWithModeOwnerOnly) {
  TempDir dir;
  const std::string path = dir.File("fresh.db");
  auto d = OpenOrFail(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask keeps the nine permission bits: a regular file
  // with this mode reads 0100600 in full.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Two kinds of failure: a path that opens but holds foreign bytes, and one whose directory does
// not exist. SQLite does not read a file's header when it opens it, so the first case fails only
// if Open goes on to read the file.
TEST(DbOpen, FailsOnWhatIsNotADatabase) {
  TempDir dir;
  const std::string notDB = dir.File("junk.db");
  {
    FILE* f = std::fopen(notDB.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is certainly not an SQLite file, only some text that is long enough", f);
    // The text may sit in stdio's buffer until this close. Opened earlier, the file could still be
    // empty, and the engine takes an empty file for a new database.
    std::fclose(f);
  }
  const struct { std::string path; } cases[] = {{notDB}, {dir.File("no/such/dir/x.db")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = db::Open(c.path);
    EXPECT_FALSE(opened);
  }
}

// A file of its own with one table and `rows` rows, in the rollback-journal mode that the
// engine gives a new file, whatever the pool would choose.
std::unique_ptr<db::Db> smallDatabase(const std::string& path, int rows) {
  auto d = OpenOrFail(path);
  // In write-ahead-log mode readers carry on during BEGIN EXCLUSIVE, so ExclusiveLock would keep
  // none of them out, and the -wal and -shm files would show up in the directory listings the
  // backup tests compare.
  EXPECT_TRUE(d->Exec("PRAGMA journal_mode=DELETE"));
  EXPECT_TRUE(d->Exec("CREATE TABLE t (n integer)"));
  // The seed row 0 is always inserted and n + 1 < ? bounds the rest: 300 gives 0 to 299, 1 gives
  // just 0, and 0 would still give one row.
  EXPECT_TRUE(
      d->Exec("INSERT INTO t (n) WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 "
              "FROM c WHERE n + 1 < ?) SELECT n FROM c",
              {rows}));
  return d;
}

// Another connection that keeps every reader out of a rollback-journal file while it lives.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    auto opened = db::detail::OpenFileHandle(path, SQLITE_OPEN_READWRITE, db::kBusyTimeout);
    EXPECT_TRUE(opened);
    if (!opened) return;
    handle_ = std::move(*opened);
    // Nothing ends this transaction: the lock lasts until handle_ is destroyed, when closing the
    // connection rolls it back.
    EXPECT_EQ(sqlite3_exec(handle_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }

 private:
  db::detail::FileHandle handle_;
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator promises no order, and callers compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DbPing, FailsWhileTheFileOnDiskCannotBeRead) {
  const struct {
    std::string fault;
    // Makes the fault; it lasts while the result lives.
    std::function<std::shared_ptr<void>(const std::string& path)> make;
  } faults[] = {
      {"locked by another connection",
       [](const std::string& path) { return std::make_shared<ExclusiveLock>(path); }},
      {"removed",
       [](const std::string& path) {
         // On POSIX a removed file stays readable through descriptors already open, so a check
         // that only asked an open connection could still succeed.
         fs::remove(path);
         return nullptr;
       }},
      {"replaced by what is not a database",
       [](const std::string& path) {
         // Removing first gives the path a new file; writing in place would truncate the one that
         // d may hold open.
         fs::remove(path);
         std::ofstream(path) << std::string(8192, 'x');
         return nullptr;
       }},
  };
  constexpr auto kWithin = std::chrono::milliseconds(100);
  for (const auto& f : faults) {
    SCOPED_TRACE(f.fault);
    TempDir dir;
    const std::string path = dir.File("live.db");
    auto d = smallDatabase(path, 1);
    ASSERT_TRUE(db::Ping(*d, kWithin));
    auto fault = f.make(path);
    EXPECT_FALSE(db::Ping(*d, kWithin));
    // Ends the lock before the recovery check. The other two faults returned null, so this does
    // nothing for them and the file stays removed or replaced.
    fault.reset();
    // Both branches match the fault's text, so renaming an entry in the table would silently skip
    // its check.
    if (f.fault == "removed") {
      EXPECT_FALSE(fs::exists(path)) << "the check created the file";
    }
    if (f.fault.starts_with("locked")) {
      EXPECT_TRUE(db::Ping(*d, kWithin)) << "the check does not recover";
    }
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The {} is the end-of-stream iterator; a file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DbBackup, ReplacesOnlyWhenAskedAndWritesAPrivateWholeCopy) {
  TempDir dir;
  const std::string live = dir.File("live.db"), copy = dir.File("copy.db");
  auto d = smallDatabase(live, 300);
  std::ofstream(copy) << "an older backup";
  // Mode 0744, so the 0600 expected later cannot be carried over from the file being replaced.
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  auto refused = db::Backup(live, copy, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, copy + " already exists (--force replaces it)");
  EXPECT_EQ(readAll(copy), "an older backup");

  auto size = db::Backup(live, copy, true);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, fs::file_size(copy));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir.File("")), (std::vector<std::string>{"copy.db", "live.db"}));
  {
    auto copied = OpenOrFail(copy);
    EXPECT_EQ(Strings(*copied, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Strings(*copied, "SELECT count(*) FROM t"), std::vector<std::string>{"300"});
  }
  // The copy keeps the write-ahead-log mode; its log goes when its last connection closes.
  EXPECT_EQ(entries(dir.File("")), (std::vector<std::string>{"copy.db", "live.db"}));
}

TEST(DbBackup, NeverTouchesTheDatabaseOrLeavesAPartialCopy) {
  TempDir dir;
  const std::string live = dir.File("live.db");
  auto d = smallDatabase(live, 10);
  fs::create_symlink(live, dir.File("link.db"));
  // Replacing is allowed in every case, so a Conflict here comes from the target itself: the
  // database under its own path, through ./ or a symlink, or its journal's name.
  const struct {
    std::string source, target;
    ErrorCode code;
  } cases[] = {
      {live, live, ErrorCode::Conflict},
      {live, dir.File("./live.db"), ErrorCode::Conflict},
      {live, live + "-journal", ErrorCode::Conflict},
      {live, dir.File("link.db"), ErrorCode::Conflict},
      {dir.File("missing.db"), dir.File("copy.db"), ErrorCode::Internal},
      {live, dir.File("no/such/dir/copy.db"), ErrorCode::Internal},
      {live, dir.File("sub/"), ErrorCode::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    auto r = db::Backup(c.source, c.target, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    // One database serves all the cases, so this also shows that a missing source was not created
    // and that no partial copy stayed behind.
    EXPECT_EQ(entries(dir.File("")), (std::vector<std::string>{"link.db", "live.db"}));
    EXPECT_EQ(Strings(*d, "SELECT count(*) FROM t"), std::vector<std::string>{"10"});
  }
}

}  // namespace
