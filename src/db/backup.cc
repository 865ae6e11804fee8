#include "db/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "db/db.h"
#include "db/file_handle.h"
#include "platform/sys/sys.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// A copy that meets a writer's lock waits the busy timeout, then tries again until this passes.
constexpr auto kGiveUpAfter = std::chrono::seconds(30);

Error systemError(std::string_view what, const std::string& path) {
  return Fail(ErrorCode::Internal, std::string(what) + " " + path + ": " + sys::ErrnoText(errno));
}

Error alreadyExists(const std::string& target) {
  return Fail(ErrorCode::Conflict, target + " already exists (--force replaces it)");
}

// The database file, its journals, or another name for the same file: replacing any of them
// under a running server would lose what it writes next.
bool namesTheDatabase(const std::string& target, const std::string& source) {
  std::error_code ec;
  const fs::path t = fs::weakly_canonical(target, ec);
  if (ec) return false;
  const fs::path s = fs::weakly_canonical(source, ec);
  if (ec) return false;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (t == fs::path(s.string() + suffix)) return true;
  }
  struct stat a {};
  struct stat b {};
  return ::stat(target.c_str(), &a) == 0 && ::stat(source.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new empty file of mode 0600 beside `target`, named after it, on the same file system so
// that it can be renamed into place.
Result<std::string> makeTemporary(const std::string& target) {
  const fs::path t(target);
  fs::path dir = t.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
  const sys::Fd fd(::mkstemp(pattern.data()));
  if (!fd) return systemError("cannot create a file in", dir.string());
  return pattern;
}

// Removes the temporary copy (and a journal the engine may have left) unless it was put in place.
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    ::unlink((path_ + "-journal").c_str());
  }
  const std::string& Path() const { return path_; }
  void Placed() { path_.clear(); }

 private:
  std::string path_;
};

// Copies every page of `source` into `dest` in one step: one read transaction, one snapshot.
// Copying in several steps would start over whenever another process commits in between, and
// under steady writes might never end.
Status copyPages(sqlite3* source, sqlite3* dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) return Fail(ErrorCode::Internal, sqlite3_errmsg(dest));
  const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
  int rc = sqlite3_backup_step(backup, -1);
  while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rc = sqlite3_backup_step(backup, -1);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE && finished == SQLITE_OK) return {};
  // Finishing leaves the step's error, with the engine's message, on the destination.
  if (sqlite3_errcode(dest) != SQLITE_OK) return Fail(ErrorCode::Internal, sqlite3_errmsg(dest));
  return Fail(ErrorCode::Internal, sqlite3_errstr(rc != SQLITE_DONE ? rc : finished));
}

// Puts the finished copy in place in one rename, so the target is either the old file or the
// whole new copy. Without `replace` the rename refuses an existing name, closing the gap between
// the first check and now.
Status place(const std::string& temp, const std::string& target, bool replace) {
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return systemError("cannot write", target);
    return {};
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EEXIST) return alreadyExists(target);
  if (errno != EINVAL && errno != ENOSYS) return systemError("cannot write", target);
  // File systems without a no-replace rename: a hard link refuses an existing name the same way.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    return errno == EEXIST ? alreadyExists(target) : systemError("cannot write", target);
  }
  ::unlink(temp.c_str());
  return {};
}

// Makes the new name last through a power cut; the copy's own pages were synced by its commit.
void syncDirectoryOf(const std::string& target) {
  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  const sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;  // the copy is in place; only its durability is left to the system
  ::fsync(fd.get());
}

}  // namespace

Result<std::uintmax_t> Backup(const std::string& source, const std::string& target, bool replace) {
  if (fs::path(target).filename().empty()) {
    return Fail(ErrorCode::Invalid, target + " is not a file name");
  }
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return systemError("no database at", source);
  if (namesTheDatabase(target, source)) {
    return Fail(ErrorCode::Conflict, target + " is the database itself");
  }
  if (!replace && ::lstat(target.c_str(), &info) == 0) return alreadyExists(target);

  // Opened for writing, as the server opens it, so that a journal left by a crash is rolled back
  // before the copy reads; never created.
  detail::FileHandle from =
      TRY(detail::OpenFileHandle(source, SQLITE_OPEN_READWRITE, kBusyTimeout));
  Temporary temp(TRY(makeTemporary(target)));
  {
    detail::FileHandle to =
        TRY(detail::OpenFileHandle(temp.Path(), SQLITE_OPEN_READWRITE, kBusyTimeout));
    TRY(copyPages(from.get(), to.get()));
  }
  TRY(place(temp.Path(), target, replace));
  temp.Placed();
  syncDirectoryOf(target);
  if (::stat(target.c_str(), &info) != 0) return systemError("cannot read", target);
  return static_cast<std::uintmax_t>(info.st_size);
}

}  // namespace db
