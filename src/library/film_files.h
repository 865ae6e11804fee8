// film_files: the two routes that answer with a film's bytes rather than a page.
//   GET "/films/{id}/file"    the film's file, with byte ranges (206) for the video element, a
//                             version other than the default with "?version=" (VersionAsked), a
//                             type from the extension (mkv, mp4, m4v, webm, avi; other files are
//                             application/octet-stream) and, with "?download=1", as an attachment
//                             under its own name. 404 "404 page not found" for an unknown film,
//                             a file outside every save path, or a file that is gone.
//   GET "/films/{id}/poster"  the poster kept on disk, cached by the browser for a year (its
//                             address carries the poster's name, so a new poster has a new
//                             address), or a neutral placeholder image revalidated on each use.
//                             404 for an unknown film.
//   GET "/films/{id}/backdrop" the film's backdrop kept on disk (cached for a year, as a poster);
//                             404 when the film has none kept.
//   GET "/films/{id}/candidate?path=/abc.jpg"  the poster of one of TMDB's results proposed for
//                             the film, fetched into the poster store on first use, so that the
//                             page shows it from our own origin; 404 for a path not of the
//                             service's form or an image that cannot be had.
// Threads: stateless; all hold the process-long Catalog by reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/catalog.h"
#include "platform/http/http.h"

namespace library {

http::Handler FilmFileHandler(Catalog& catalog);
http::Handler FilmPosterHandler(Catalog& catalog);
http::Handler FilmBackdropHandler(Catalog& catalog);
http::Handler CandidatePosterHandler(Catalog& catalog);

// The version a request names by "version" (its form or query): the metadata item holding it,
// 0 (the one played by default) when it names none; nullopt for anything but a positive number.
std::optional<std::int64_t> VersionAsked(const http::Request& r);

// The video type of a file name by its extension, "" when it is not one of the known five.
std::string VideoTypeOf(std::string_view fileName);

}  // namespace library
