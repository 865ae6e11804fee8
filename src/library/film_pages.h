// film_pages: the pages of the film library. Each handler reads the request, asks the library's
// Catalog and renders; none keeps state. Template "films" (the grid and the scans), "film" (one
// film, its actions and TMDB's results when matching it again), and the player's template
// "film_play" for media/player_pages.
//   GET  "/films"                 full page: search "q" (title and original title), "sort"
//                                 (recent, title, year, rating), "unmatched=1", "page" (60 a
//                                 page; the whole page shows pages 1 to N, at most 20, so that
//                                 the address the grid keeps brings back every card it showed).
//                                 With HX-Target "film-results" only the results, with
//                                 "film-more" only page N's cards (infinite scroll).
//   GET  "/films/scans"           the scans panel (fragment); it polls itself while a scan runs;
//                                 a browser navigation gets 303 to /films, the panel's page
//   POST "/films/scans"           starts a scan of every save path  } htmx: the panel;
//   POST "/films/scans/{id}"      starts a scan of save path {id}   } otherwise 303 to /films
//   GET  "/films/{id}"            full page of one film, with what the FilmMediaFacts given
//                                 add (what its file holds), each of its versions with a
//                                 player of its own when there are several; "notice" shows
//                                 the outcome of an action
//   GET  "/films/{id}/match"      TMDB's results for "title" (HX-Request: the list alone)
//   POST "/films/{id}/match"      applies result "tmdb_id" of "title"; 303 to the film's page
//   POST "/films/{id}/remove"     removes the film's rows (not its files; "ignore=1": and keeps
//                                 them out of later scans); 303 to /films
//   GET  "/films/ignored"         full page: the ignored files, each with a way back in
//   POST "/films/ignored/{id}/allow"  lets one back in; 303 to /films/ignored
//   GET  "/films/review"          full page: the films to review (unmatched, weak matches), each
//                                 with TMDB's candidates for its title, loaded as it shows
//   "/library", "/menuLibary"    LibraryFragment: the fragment "library", no data, whatever the
//                                 request
// Unknown films answer 404 "404 page not found"; a failed database read 500.
#pragma once

#include <cstdint>
#include <functional>

#include "library/catalog.h"
#include "platform/http/http.h"
#include "renders/render.h"

namespace library {

http::Handler Films(Catalog& catalog);
http::Handler FilmScans(Catalog& catalog);
http::Handler StartFilmScans(Catalog& catalog);
http::Handler StartFilmScan(Catalog& catalog);
// What another unit adds to a film's page, under the key "media" of its film (false: nothing).
using FilmMediaFacts = std::function<renders::Data(std::int64_t filmID, const FilmDetails& film)>;

http::Handler FilmDetailsPage(Catalog& catalog, FilmMediaFacts facts = nullptr);
http::Handler FilmMatchSearch(Catalog& catalog);
http::Handler FilmMatch(Catalog& catalog);
http::Handler FilmRemove(Catalog& catalog);
http::Handler FilmsIgnored(Catalog& catalog);
http::Handler FilmAllow(Catalog& catalog);
http::Handler FilmsReview(Catalog& catalog);
void LibraryFragment(http::ResponseWriter& w, http::Request& r);

}  // namespace library
