// media handlers: the routes a player page calls (all behind the access guard; every one answers
// only for a film whose file lies inside a save path, see library::Catalog::FilmFile). The
// playback, subtitles and position take "version" (library::VersionAsked): the version or part
// of the film to play, the one played by default without it; 404 for one not of the film.
//   POST "/films/{id}/playback"   what this browser is to play, from what the page reports it
//                                 decodes (form fields audio, file, h264, aac, mp3: "1" for
//                                 yes): 200 {"mode":"file","url":…} or {"mode":"hls","url":…,
//                                 "video":"copy"|"h264","audio":"copy"|"aac"|"none"}; 404 for
//                                 an unknown film, 422 {"error":…} (in French) for a film that
//                                 cannot be played, 503 {"error":…} when every ffmpeg slot is
//                                 taken.
//   GET "/films/{id}/hls/{session}/{file}"  the stream's playlist ("index.m3u8") and segments
//                                 ("seg-N.ts"), for the login session that opened it only.
//   GET "/films/{id}/subtitles/{track}"     one subtitle track as WebVTT ("f0.vtt", "s1.vtt").
//   POST "/films/{id}/position"   the person's place (form field position, in seconds, and
//                                 duration): 204; 400 for a place that is no number.
// Threads: stateless; they hold the process-long Media by reference.
#pragma once

#include "media/media.h"
#include "platform/http/http.h"

namespace media {

http::Handler PlaybackHandler(Media& media);
http::Handler StreamFileHandler(Media& media);
http::Handler SubtitleHandler(Media& media);
http::Handler PositionHandler(Media& media);

}  // namespace media
