// library: the media library. CreateDefaultFolder makes the three default download folders under
// "upload/" at start and registers each folder it made as a save path. ScanFolder builds the
// handler of "/api/scan/{id}": it walks one save path and, for each film not imported yet (video
// files only: no extras, samples, episodes or ignored paths, see media_kinds.h), looks
// its cleaned title up in the movie search of The Movie Database and records a chain of library
// rows (the "Films" section, a metadata item, a media item, a media part).
// Failures of one file (a lookup that cannot be sent or times out, an answer that is not a JSON
// object, a refused insert) are logged and that file is skipped with its rows rolled back; the
// scan goes on and its answer is a JSON summary.
// Threads: CreateDefaultFolder runs on the start-up thread before serving. The scan runs on the
//   thread of its request and shares only the Db (safe for concurrent use) and the client
//   (unchanging).
// Ownership: the handler keeps references to the Db and the Catalog, which outlive the server.
#pragma once

#include "db/db.h"
#include "library/catalog.h"
#include "platform/http/http.h"

namespace library {

// Makes "upload/Film", "upload/Série" and "upload/Manga" (0755) when missing, in that order,
// and adds a PathDownload row for each folder made. Reports only through stdout lines.
void CreateDefaultFolder(db::Db& db);

// The handler of GET "/api/scan/{id}" (behind the access guard); its searches go through the
// catalog's TMDB client, its posters into the catalog's store.
http::Handler ScanFolder(db::Db& db, Catalog& catalog);

// DELETE "/api/pathDownload/delete/{id}" as the save-path API answers it; with "?films=remove"
// the films whose files lie in the folder leave the library first (their files stay). A failure
// to remove them answers 500 {"error": "Failed to remove films"} and deletes nothing.
http::Handler DeleteSavePathWithFilms(db::Db& db, Catalog& catalog);

}  // namespace library
