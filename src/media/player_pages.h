// player_pages: the pages that play films. Template "film_play".
//   GET "/films/{id}/play"    the player: a video element whose source the page's script asks
//                             for (media::PlaybackHandler) from what its browser decodes, the
//                             film's audio tracks to choose from, its subtitle tracks (those
//                             drawn as pictures listed as not shown), and "Reprendre à 1:02:13"
//                             when the person stopped inside the film. "?version=" plays
//                             another version or part than the default (404 for one not of
//                             the film); the place kept is the film's, whichever is played.
//   GET "/films/continue"     the person's films started and not finished ("Continuer à
//                             regarder"), a fragment the dashboard loads; when there is none,
//                             what to do for one to show there.
// FilmFacts gives the film page (library::FilmDetailsPage) what the probe found in its file
// (nothing until probed) and the subtitle files beside it.
// Unknown films answer 404 "404 page not found"; a failed database read 500.
#pragma once

#include <cstdint>
#include <string>

#include "library/catalog.h"
#include "library/film_pages.h"
#include "media/media.h"
#include "platform/http/http.h"
#include "renders/render.h"

namespace media {

http::Handler FilmPlay(library::Catalog& catalog, Media& media);
http::Handler ContinueWatching(Media& media);

library::FilmMediaFacts FilmFacts(Media& media);

}  // namespace media
