/*
 * Turns the player page's requests into calls on Media and its stream sessions, and their results
 * into HTTP answers. Playback comes first: it asks for a plan from what the browser reports, then
 * either points at the film's file or opens a stream session tied to the login's "sid". The
 * address it gives leads back to the stream handler, which passes on the caller's "sid" so that
 * another login gets 404. Subtitles and positions need no stream session. The handlers hold only a
 * reference to Media, which must outlive them.
 */
#include "media/handlers.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "library/film_files.h"
#include "media/positions.h"
#include "platform/decimal.h"
#include "platform/http/fileserver.h"

namespace media {
namespace {

// Longer than any film: a place past it is no place.
constexpr double kMaxSeconds = 7 * 24 * 3600.0;

// Film ids start at 1: zero, a negative number or text that does not parse gives no id, which the
// handlers answer with 404.
std::optional<std::int64_t> filmOf(const http::Request& r) {
  const auto id = decimal::Parse<std::int64_t>(r.Var("id"));
  return id && *id > 0 ? id : std::nullopt;
}

void notFound(http::ResponseWriter& w) { http::TextError(w, 404, "404 page not found"); }

void answerJSON(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body.dump() + "\n");
}

// Answers a failure of the film's lookups; true when there was one.
template <class T>
bool answeredFailure(http::ResponseWriter& w, const Result<T>& result) {
  // The caller must return at once on true, as the answer is already written. Only Invalid passes
  // its message on to the page; the other codes get a fixed text.
  if (result) return false;
  switch (result.error().code) {
    case ErrorCode::NotFound:
      notFound(w);
      break;
    case ErrorCode::Invalid:
      answerJSON(w, 422, {{"error", result.error().message}});
      break;
    case ErrorCode::Cancelled:
      http::TextError(w, 503, "503 Service Unavailable");
      break;
    default:
      http::TextError(w, 500, "500 Internal Server Error");
  }
  return true;
}

std::optional<double> secondsOf(const std::string& text) {
  // Plain decimals only ("754.2"): strtod would also take "0x1p3", "inf" and exponents.
  if (text.empty() || text.size() > 32 ||
      text.find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end check rejects what the character check lets through: for "1.2.3" strtod stops at the
  // second point, and for "." it converts nothing.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0 ||
      value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

// The playlist names its segments by bare file name, so a player resolves "seg-0.ts" against this
// folder and comes back to StreamFileHandler.
std::string streamAddress(std::int64_t film, const std::string& session) {
  return "/films/" + std::to_string(film) + "/hls/" + session + "/index.m3u8";
}

}  // namespace

http::Handler PlaybackHandler(Media& media) {
  return [&media](http::ResponseWriter& w, http::Request& r) {
    const auto film = filmOf(r);
    const auto version = library::VersionAsked(r);
    if (!film || !version) return notFound(w);
    BrowserReport report;
    const auto audio = decimal::Parse<int>(r.FormValue("audio"));
    report.audio = audio ? *audio : -1;
    report.fileAsIs = r.FormValue("file") == "1";
    report.h264 = r.FormValue("h264") == "1";
    // Unlike the other formats, AAC is assumed when the page says nothing: only "0" denies it.
    report.aac = r.FormValue("aac") != "0";
    report.mp3 = r.FormValue("mp3") == "1";
    auto playback = media.PlanFor(*film, *version, report, r.stop);
    if (answeredFailure(w, playback)) return;
    if (playback->direct) {
      std::string file = "/films/" + std::to_string(*film) + "/file";
      if (*version > 0) file += "?version=" + std::to_string(*version);
      return answerJSON(w, 200, {{"mode", "file"}, {"url", file}});
    }
    const StreamPlan& plan = playback->plan;
    const std::string video = plan.copyVideo ? "copy" : "h264";
    // The negative audioOrder is tested first because copyAudio counts only when a track is
    // chosen, as in FfmpegArgs.
    const std::string sound = plan.audioOrder < 0 ? "none" : plan.copyAudio ? "copy" : "aac";
    // Open only takes a slot and makes the session's folder; ffmpeg starts when the first segment
    // is asked for.
    auto session = media.Hls().Open(r.ContextValue("sid"), *film, plan);
    if (!session) {
      if (session.error().code == ErrorCode::Conflict) {
        return answerJSON(w, 503,
                          {{"error", "Trop de films sont en cours de conversion pour la lecture (" +
                                         std::to_string(media.Hls().Options().maxProcesses) +
                                         " au plus) : réessayez quand l’un d’eux s’arrête."}});
      }
      return http::TextError(w, 500, "500 Internal Server Error");
    }
    answerJSON(w, 200,
               {{"mode", "hls"},
                {"url", streamAddress(*film, *session)},
                {"video", video},
                {"audio", sound}});
  };
}

http::Handler StreamFileHandler(Media& media) {
  return [&media](http::ResponseWriter& w, http::Request& r) {
    const std::string session = r.Var("session");
    const std::string file = r.Var("file");
    const std::string owner = r.ContextValue("sid");
    w.Header().Set("Cache-Control", "no-store");
    if (file == "index.m3u8") {
      const auto playlist = media.Hls().Playlist(session, owner);
      if (!playlist) return notFound(w);
      w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
      w.Write(*playlist);
      return;
    }
    if (!file.starts_with("seg-") || !file.ends_with(".ts")) return notFound(w);
    // Both tests above passed, so the name has at least 7 characters and the length cannot wrap:
    // "seg-12.ts" has 9, which leaves the 2 of "12".
    const auto n = decimal::Parse<std::size_t>(file.substr(4, file.size() - 7));
    if (!n) return notFound(w);
    // This blocks until the segment is whole, the wait runs out, the run fails or r.stop is set;
    // failures other than NotFound become 503.
    const auto path = media.Hls().Segment(session, owner, *n, r.stop);
    if (!path) {
      if (path.error().code == ErrorCode::NotFound) return notFound(w);
      return http::TextError(w, 503, "503 Service Unavailable");
    }
    w.Header().Set("Content-Type", "video/mp2t");
    http::ServeFile(w, r, path->string());
  };
}

http::Handler SubtitleHandler(Media& media) {
  return [&media](http::ResponseWriter& w, http::Request& r) {
    const auto film = filmOf(r);
    const auto version = library::VersionAsked(r);
    std::string track = r.Var("track");
    if (!film || !version || !track.ends_with(".vtt")) return notFound(w);
    track.resize(track.size() - 4);
    const auto text = media.SubtitleText(*film, *version, track, r.stop);
    if (!text) {
      if (text.error().code == ErrorCode::NotFound) return notFound(w);
      return http::TextError(w, 422, "these subtitles cannot be read");
    }
    w.Header().Set("Content-Type", "text/vtt; charset=utf-8");
    // The browser may keep the text but has to check with the server before using it again; shared
    // caches may not store it.
    w.Header().Set("Cache-Control", "private, no-cache");
    w.Write(*text);
  };
}

http::Handler PositionHandler(Media& media) {
  return [&media](http::ResponseWriter& w, http::Request& r) {
    const auto film = filmOf(r);
    const auto version = library::VersionAsked(r);
    if (!film || !version) return notFound(w);
    const auto position = secondsOf(r.FormValue("position"));
    const auto duration = secondsOf(r.FormValue("duration"));
    // An absent duration is accepted, one that is given but unreadable is refused; the position is
    // required.
    if (!position || (!r.FormValue("duration").empty() && !duration)) {
      return http::TextError(w, 400, "position: a number of seconds");
    }
    const auto user = UserOfSession(media.DB(), r.ContextValue("sid"));
    if (!user) return http::TextError(w, 401, "401 Unauthorized");
    // The details are looked up only to refuse an unknown film before anything is saved.
    const auto details = media.Catalog().FindFilm(*film);
    if (!details) return http::AnswerFailure(w, details.error(), http::kPlainFailures);
    // The probed length is the film's own; the page's stands in only for a file gone or unread.
    std::int64_t durationMs = duration ? std::llround(*duration * 1000) : 0;
    // A failed probe is no error here: the page's duration stands, or 0 without one.
    if (const auto kept = media.ProbeOf(*film, *version, r.stop);
        kept && kept->file.DurationMs > 0) {
      durationMs = kept->file.DurationMs;
    }
    const auto saved =
        SavePosition(media.DB(), *user, *film, std::llround(*position * 1000), durationMs);
    if (!saved) return http::TextError(w, 500, "500 Internal Server Error");
    w.WriteHeader(204);
  };
}

}  // namespace media
