// film_files: the two routes that answer with a film's bytes rather than a page.
//   GET "/films/{id}/file"    the film's file, with byte ranges (206) for the video element, a
//                             type from the extension (mkv, mp4, m4v, webm, avi; other files are
//                             application/octet-stream) and, with "?download=1", as an attachment
//                             under its own name. 404 "404 page not found" for an unknown film,
//                             a file outside every save path, or a file that is gone.
//   GET "/films/{id}/poster"  the poster kept on disk, cached by the browser for a year (its
//                             address carries the poster's name, so a new poster has a new
//                             address), or a neutral placeholder image revalidated on each use.
//                             404 for an unknown film.
// Threads: stateless; both hold the process-long Catalog by reference.
#pragma once

#include <string>
#include <string_view>

#include "library/catalog.h"
#include "platform/http/http.h"

namespace library {

http::Handler FilmFileHandler(Catalog& catalog);
http::Handler FilmPosterHandler(Catalog& catalog);

// The video type of a file name by its extension, "" when it is not one of the known five.
std::string VideoTypeOf(std::string_view fileName);

}  // namespace library
