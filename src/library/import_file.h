// import_file: brings one file into the library, as a library scan of that file alone would: the
// same rules for what counts as a film, the same lookup and rows. The download unit calls it once
// a copy is complete, to link its job to the film.
// Threads: any thread; it shares only the Db (safe for concurrent use) and the catalog's client
//   and poster store (unchanging).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "library/catalog.h"
#include "platform/result.h"

namespace library {

// Scans the file `path` (a path as the folder scans write it: "upload/Film/Film.mkv") and gives
// the id of the film it now belongs to, or nullopt when the scan keeps no film for it (not a
// video, a sample...). Fails when the scan could not record it (its lookup could not be sent,
// say), with the scan's reason, or when `stop` fired.
Result<std::optional<std::int64_t>> ImportFile(Catalog& catalog, const std::string& path,
                                               std::stop_token stop = {});

}  // namespace library
