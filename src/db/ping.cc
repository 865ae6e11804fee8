#include <sqlite3.h>

#include "db/db.h"
#include "db/file_handle.h"

namespace db {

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
