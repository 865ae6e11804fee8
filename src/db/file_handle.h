// file_handle (inside db): one engine connection of its own to a database file, outside the
// pool, for the checks and copies that must see the file as it is on disk now (Ping, Backup).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/result.h"

namespace db::detail {

struct HandleCloser {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using FileHandle = std::unique_ptr<sqlite3, HandleCloser>;

// Opens `path` with the engine's `flags` (SQLITE_OPEN_READWRITE, with or without _CREATE) and
// the given lock wait. Errors carry the path and the engine's message.
Result<FileHandle> OpenFileHandle(const std::string& path, int flags,
                                  std::chrono::milliseconds busyTimeout);

}  // namespace db::detail
