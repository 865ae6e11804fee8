// films: the pages of the film library. Each handler reads the request, asks the library's
// Catalog and renders; none keeps state. Template "films" (the grid and the scans), "film" (one
// film, its actions and TMDB's results when matching it again), "film_play" (the player).
//   GET  "/films"                 full page: search "q" (title and original title), "sort"
//                                 (recent, title, year, rating), "unmatched=1", "page" (60 a
//                                 page). With HX-Target "film-results" only the results, with
//                                 "film-more" only the next page's cards (infinite scroll).
//   GET  "/films/scans"           the scans panel (fragment); it polls itself while a scan runs;
//                                 a browser navigation gets 303 to /films, the panel's page
//   POST "/films/scans"           starts a scan of every save path  } htmx: the panel;
//   POST "/films/scans/{id}"      starts a scan of save path {id}   } otherwise 303 to /films
//   GET  "/films/{id}"            full page of one film; "notice" shows the outcome of an action
//   GET  "/films/{id}/match"      TMDB's results for "title" (HX-Request: the list alone)
//   POST "/films/{id}/match"      applies result "tmdb_id" of "title"; 303 to the film's page
//   POST "/films/{id}/remove"     removes the film's rows (not its file); 303 to /films
//   GET  "/films/{id}/play"       full page with the video element and a download link
// Unknown films answer 404 "404 page not found"; a failed database read 500.
#pragma once

#include "library/catalog.h"
#include "platform/http/http.h"

namespace renders {

http::Handler Films(library::Catalog& catalog);
http::Handler FilmScans(library::Catalog& catalog);
http::Handler StartFilmScans(library::Catalog& catalog);
http::Handler StartFilmScan(library::Catalog& catalog);
http::Handler FilmDetails(library::Catalog& catalog);
http::Handler FilmMatchSearch(library::Catalog& catalog);
http::Handler FilmMatch(library::Catalog& catalog);
http::Handler FilmRemove(library::Catalog& catalog);
http::Handler FilmPlay(library::Catalog& catalog);

}  // namespace renders
