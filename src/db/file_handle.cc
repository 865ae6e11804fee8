/*
 * Opens a single SQLite connection, sets its lock wait and result codes, and hands its ownership
 * to the caller.
 */
#include "db/file_handle.h"

namespace db::detail {

Result<FileHandle> OpenFileHandle(const std::string& path, int flags,
                                  std::chrono::milliseconds busyTimeout) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  FileHandle handle(raw);  // owns the connection even when opening failed
  if (rc != SQLITE_OK) {
    // Null when SQLite could not allocate the connection; only the code is left to describe.
    const char* message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Fail(ErrorCode::Internal, path + ": " + message);
  }
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  // A UNIQUE violation then gives 2067, not plain 19.
  sqlite3_extended_result_codes(raw, 1);
  return handle;
}

}  // namespace db::detail
