// backup: a consistent copy of a live database file, taken through the engine's online backup.
//
// The copy is one snapshot: it holds every transaction committed before it began and none that
// was half done, while the server (another process) goes on writing. With a rollback journal the
// snapshot holds the engine's read lock for the length of the copy, so writers wait at most that
// long (within their 5 s busy timeout); in WAL mode they do not wait at all.
//
// The copy is written to a private temporary file (mode 0600: it holds service tokens) beside
// the target and put in place only once complete and synced, so the target never holds half a
// copy, and an earlier backup under that name survives a failed one. Without `replace`, an
// existing target is refused before anything is copied and again, atomically, when the copy is
// put in place. The database itself (or its journal) is never a target.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace db {

// Copies the database at `source` (which must exist: it is never created) to `target`; gives
// the size of the written file in bytes. Errors: Conflict when `target` exists and `replace` is
// false or when it names the database itself; Internal with the engine's or the system's message.
Result<std::uintmax_t> Backup(const std::string& source, const std::string& target, bool replace);

}  // namespace db
