#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "db/db.h"
#include "db/file_handle.h"
#include "platform/sys/sys.h"

namespace db {
namespace {

// Room the probe asks for: about what a commit of a few rows adds to the write-ahead log.
constexpr off_t kProbeBytes = 64 << 10;

}  // namespace

Status ProbeWrite(const Db& db) {
  if (!db.SameFile()) return Fail(ErrorCode::Unavailable, "database file removed or replaced");
  std::string probe = db.Path() + "-probe-XXXXXX";
  const sys::Fd fd(::mkstemp(probe.data()));
  if (!fd) return Fail(ErrorCode::Internal, "probe: " + sys::ErrnoText(errno));
  // Allocated, not written: the file system says whether it has the room without the bytes
  // being written out.
  const int allocated = ::posix_fallocate(fd.get(), 0, kProbeBytes);
  ::unlink(probe.c_str());
  if (allocated != 0) return Fail(ErrorCode::Internal, "probe: " + sys::ErrnoText(allocated));
  return {};
}

Status Ping(const Db& db, std::chrono::milliseconds within) {
  // Never created: a health check must not put an empty database where the real one went.
  auto handle = detail::OpenFileHandle(db.Path(), SQLITE_OPEN_READWRITE, within);
  if (!handle) return std::move(handle).error();
  sqlite3* c = handle->get();
  sqlite3_stmt* raw = nullptr;
  // Preparing reads the schema from the file's first pages, under the engine's read lock.
  int rc = sqlite3_prepare_v2(c, "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, detail::StmtDeleter> statement(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) return {};
  return Fail(ErrorCode::Internal, sqlite3_errmsg(c));
}

}  // namespace db
