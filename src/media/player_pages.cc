/*
 * Turns probes, subtitle tracks and kept positions into template data, and answers the player page
 * and the fragment of films in progress. The player handler checks the request, finds the film and
 * the part asked for, and only for a file the catalog serves asks Media for the probe, then for
 * the tracks, which need that probe. The film page's facts take another path: they use what
 * FindProbe gets from the database and do not call ProbeOf. The person comes from the "sid" in the
 * request's context; without one the player still renders, while the fragment answers 401. The
 * handlers keep references to the catalog and Media, which must outlive them.
 */
#include "media/player_pages.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "guard/web_security.h"
#include "library/film_files.h"
#include "media/positions.h"
#include "platform/ascii.h"
#include "platform/decimal.h"
#include "renders/template_data.h"

namespace media {

using renders::Data;
using renders::Map;
using renders::renderPartial;
using renders::renderTemplate;
using renders::TextData;

namespace {

// The most films the fragment lists; it becomes the LIMIT of InProgress's query.
constexpr std::int64_t kContinueCount = 8;

// One row of a name table. Both views point at string literals in the tables below, so a row built
// for a single call stays valid.
struct Name {
  std::string_view key;
  std::string_view text;
};

// The first row with this key wins. A key with no row is shown in capitals, so a codec the tables
// do not know still gets a readable name: "theora" gives "THEORA".
std::string nameOf(std::initializer_list<Name> names, const std::string& key) {
  for (const Name& n : names) {
    if (n.key == key) return std::string(n.text);
  }
  return ascii::ToUpper(key);
}

// ffprobe names a container by a list of formats, such as "matroska,webm" or
// "mov,mp4,m4a,3gp,3g2,mj2", hence the tests on the start only. That list is the same for WebM and
// Matroska, so the file's ending decides between them.
std::string containerName(const std::string& format, const std::string& file) {
  if (format.starts_with("matroska")) return file.ends_with(".webm") ? "WebM" : "Matroska";
  if (format.starts_with("mov,mp4")) return "MP4";
  return nameOf({{"avi", "AVI"}, {"mpegts", "MPEG-TS"}, {"ogg", "Ogg"}, {"flv", "FLV"}}, format);
}

// The keys here and in the two tables below are ffprobe's codec_name values, as readVideo and
// streamOf keep them.
std::string videoName(const std::string& codec) {
  return nameOf({{"h264", "H.264"},
                 {"hevc", "HEVC (H.265)"},
                 {"mpeg4", "MPEG-4 Part 2 (XviD, DivX)"},
                 {"av1", "AV1"},
                 {"vp9", "VP9"},
                 {"vp8", "VP8"},
                 {"mpeg2video", "MPEG-2"},
                 {"vc1", "VC-1"}},
                codec);
}

std::string audioName(const std::string& codec) {
  return nameOf({{"aac", "AAC"},
                 {"ac3", "AC3 (Dolby Digital)"},
                 {"eac3", "E-AC3 (Dolby Digital Plus)"},
                 {"dts", "DTS"},
                 {"truehd", "TrueHD"},
                 {"mp3", "MP3"},
                 {"mp2", "MP2"},
                 {"opus", "Opus"},
                 {"vorbis", "Vorbis"},
                 {"flac", "FLAC"}},
                codec);
}

std::string subtitleName(const std::string& codec) {
  return nameOf({{"subrip", "SRT"},
                 {"ass", "ASS"},
                 {"ssa", "SSA"},
                 {"webvtt", "WebVTT"},
                 {"mov_text", "texte MP4"},
                 {"hdmv_pgs_subtitle", "PGS"},
                 {"dvd_subtitle", "VobSub"},
                 {"dvb_subtitle", "DVB"}},
                codec);
}

// 0 is what intOf leaves when ffprobe gives no count; it yields no text, and audioLabel then adds
// nothing. A count without a usual name is written out: 4 gives "4 canaux".
std::string channelsName(std::int64_t channels) {
  switch (channels) {
    case 0:
      return "";
    case 1:
      return "mono";
    case 2:
      return "stéréo";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      return std::to_string(channels) + " canaux";
  }
}

// A tag that names no known language is shown as it stands. An empty one stays empty, which tells
// the callers to write "Piste N" instead.
std::string languageName(const std::string& tag) {
  if (tag.empty()) return "";
  const auto language = media::LanguageOfTag(tag);
  return language ? language->name : tag;
}

// "Français · AC3 (Dolby Digital) 5.1"
std::string audioLabel(const media::MediaStream& a) {
  std::string label = languageName(a.Language);
  // Order counts from 0 among the audio tracks, so the first one without a language reads "Piste
  // 1".
  if (label.empty()) label = "Piste " + std::to_string(a.Order + 1);
  label += " · " + audioName(a.Codec);
  if (const std::string ch = channelsName(a.Channels); !ch.empty()) label += " " + ch;
  if (!a.Title.empty()) label += " (" + a.Title + ")";
  return label;
}

// The MIME type set as "mime" for the player page. It makes the same tests as containerName, so
// keep the two in step; other containers go by the file's name.
std::string containerType(const std::string& format, const std::string& file) {
  if (format.starts_with("mov,mp4")) return "video/mp4";
  if (format.starts_with("matroska"))
    return file.ends_with(".webm") ? "video/webm" : "video/x-matroska";
  return library::VideoTypeOf(file);
}

Data audioData(const media::KeptProbe& probe) {
  Data list(Data::type::list);
  // The first track flagged default is the selected one; with none flagged it stays 0, the first
  // audio track. It has to be known before the list is built, hence the two passes.
  std::int64_t chosen = 0;
  for (const media::MediaStream* a : probe.Audio()) {
    if (a->Default) {
      chosen = a->Order;
      break;
    }
  }
  for (const media::MediaStream* a : probe.Audio()) {
    // "order" is the track's place among the audio tracks, not its index in the file: the same
    // "a:N" count that BrowserReport::audio carries back.
    list.push_back(Map({{"order", Data(std::to_string(a->Order))},
                        {"label", Data(audioLabel(*a))},
                        {"codec", TextData(media::AudioCodecString(a->Codec))},
                        {"name", Data(a->Codec)},
                        {"selected", Data(a->Order == chosen)}}));
  }
  return list;
}

// Keeps only the tracks whose `shown` equals the argument. FilmPlay calls it twice to split one
// list into the tracks to offer and those merely named.
Data subtitleListData(const std::vector<media::SubtitleTrack>& tracks, bool shown) {
  Data list(Data::type::list);
  for (const media::SubtitleTrack& t : tracks) {
    if (t.shown != shown) continue;
    list.push_back(Map({{"id", Data(t.id)},
                        {"label", Data(t.label)},
                        {"language", TextData(t.language)},
                        {"default", Data(t.isDefault)}}));
  }
  return list;
}

// Null for anything that is not a positive number, so "abc", "0" and "-3" all end as a 404 before
// the catalog is asked.
std::optional<std::int64_t> filmIDOf(const http::Request& r) {
  const auto id = decimal::Parse<std::int64_t>(r.Var("id"));
  return id && *id > 0 ? id : std::nullopt;
}

void notFound(http::ResponseWriter& w) { http::TextError(w, 404, "404 page not found"); }

// False when there is no user, no kept place, or a place too early or too late to offer. A failed
// read also ends as false, so the film can still be played from its start.
Data resumeData(media::Media& media, const http::Request& r, std::int64_t filmID) {
  const auto user = media::UserOfSession(media.DB(), r.ContextValue("sid"));
  if (!user) return Data(false);
  const auto position = media::FindPosition(media.DB(), *user, filmID);
  if (!position || position->PositionMs < media::kMinResumeMs) return Data(false);
  // Near the end there is nothing left to resume: the film starts again.
  if (position->DurationMs > 0 &&
      static_cast<double>(position->PositionMs) >=
          media::kSeenShare * static_cast<double>(position->DurationMs)) {
    // With a film of 600000 ms, a place at 539000 is offered and one at 540000 is not. A length of
    // 0 is unknown and skips this test.
    return Data(false);
  }
  // Both values drop the part of a second: 3733500 ms gives "3733" and "1:02:13".
  return Map({{"seconds", Data(std::to_string(position->PositionMs / 1000))},
              {"clock", Data(media::ClockOf(position->PositionMs))}});
}

// Independent of resumeData: a seen film started again keeps Seen, since SavePosition never takes
// it back, and can offer a place to resume as well.
bool seenBy(media::Media& media, const http::Request& r, std::int64_t filmID) {
  const auto user = media::UserOfSession(media.DB(), r.ContextValue("sid"));
  if (!user) return false;
  const auto position = media::FindPosition(media.DB(), *user, filmID);
  return position && position->Seen;
}

// Gives one of four shapes, tested in this order: false without a file, "pending" when FindProbe
// gives nothing, "unreadable" when the kept probe holds an error, otherwise the full facts. The
// order matters, as the later steps read fields that mean nothing in a probe that failed.
Data mediaFactsData(Media& media, const std::string& storedFile) {
  if (storedFile.empty()) return Data(false);
  const auto probe = media::FindProbe(media.DB(), storedFile);
  if (!probe) return Map({{"pending", Data(true)}});
  if (!probe->file.Error.empty()) return Map({{"unreadable", Data(true)}});
  const media::MediaProbe& f = probe->file;
  std::string video;
  if (!f.VideoCodec.empty()) {
    video = videoName(f.VideoCodec);
    // The size is left out unless both sides are known, as 0 stands for a value ffprobe did not
    // give.
    if (f.Width > 0 && f.Height > 0)
      video += " " + std::to_string(f.Width) + "×" + std::to_string(f.Height);
    if (f.HDR) video += " HDR";
  }
  Data audio(Data::type::list);
  for (const media::MediaStream* a : probe->Audio()) audio.push_back(Data(audioLabel(*a)));
  Data subtitles(Data::type::list);
  // The files beside the film first, as the player lists them.
  if (const auto real = media.Catalog().ServedFile(storedFile)) {
    // The search needs the real path, not the stored one. When the catalog does not serve the
    // file, only the streams inside it are listed.
    for (const media::Sidecar& s : media::FindSidecars(*real)) {
      std::string label = s.language ? s.language->name : "Langue inconnue";
      label += " · fichier " + ascii::ToUpper(s.format);
      if (s.forced) label += ", forcés";
      subtitles.push_back(Data(label));
    }
  }
  for (const media::MediaStream* s : probe->Subtitles()) {
    std::string label = languageName(s->Language);
    if (label.empty()) label = "Piste " + std::to_string(s->Order + 1);
    label += " · " + subtitleName(s->Codec);
    if (s->Forced) label += ", forcés";
    if (s->Picture) label += " (en images : non affichés)";
    subtitles.push_back(Data(label));
  }
  // A length of 0 means unknown, so it becomes empty text where ClockOf would write "0:00".
  return Map({{"container", Data(containerName(f.Container, f.File))},
              {"duration", TextData(f.DurationMs > 0 ? media::ClockOf(f.DurationMs) : "")},
              {"video", TextData(video)},
              {"audio", audio},
              {"hasAudio", Data(!probe->Audio().empty())},
              {"subtitles", subtitles},
              {"hasSubtitles", Data(!subtitles.is_empty_list())}});
}

}  // namespace

// The facts follow film.file alone, which is why the film's id is not used. The returned function
// holds a reference to media.
library::FilmMediaFacts FilmFacts(Media& media) {
  return [&media](std::int64_t /*filmID*/, const library::FilmDetails& film) {
    return mediaFactsData(media, film.file);
  };
}

http::Handler FilmPlay(library::Catalog& catalog, Media& media) {
  return [&catalog, &media](http::ResponseWriter& w, http::Request& r) {
    const auto id = filmIDOf(r);
    const auto version = library::VersionAsked(r);
    if (!id || !version) return notFound(w);
    auto film = catalog.FindFilm(*id);
    if (!film) return http::AnswerFailure(w, film.error(), http::kPlainFailures);
    const library::FilmPart* part = library::FindPart(film->versions, *version);
    // A version asked for by number must belong to the film. With 0, a film without a part goes on
    // and gets a page with "Playable" false.
    if (*version > 0 && part == nullptr) return notFound(w);
    Data data = Map({{"ID", Data(std::to_string(*id))}, {"Title", Data(film->card.title)}});
    // The addresses of this version's file and subtitles; none for the default one.
    data.set("Version", TextData(*version > 0 ? std::to_string(*version) : ""));
    data.set("VersionQuery", TextData(*version > 0 ? "?version=" + std::to_string(*version) : ""));
    data.set("VersionName", TextData(*version > 0 && part != nullptr ? part->fileName : ""));
    const bool present = part != nullptr && static_cast<bool>(catalog.ServedFile(part->file));
    data.set("Playable", Data(present));
    if (present) {
      // This can wait while ffprobe runs; r.stop is handed down so that the wait can be ended from
      // the request's side.
      auto probe = media.ProbeOf(*id, *version, r.stop);
      // A probe that could not be made and a kept one that holds an error both end as
      // "unreadable".
      if (probe && probe->file.Error.empty()) {
        data.set("mime", TextData(containerType(probe->file.Container, part->fileName)));
        data.set("videoCodec", TextData(media::VideoCodecString(probe->file)));
        data.set("audio", audioData(*probe));
        data.set("manyAudio", Data(probe->Audio().size() > 1));
        // When the tracks cannot be listed, the subtitle keys stay unset and the page still
        // renders with its video and audio.
        if (auto tracks = media.Subtitles(*id, *version, *probe)) {
          data.set("subtitles", subtitleListData(*tracks, true));
          data.set("pictureSubtitles", subtitleListData(*tracks, false));
          data.set("hasPictureSubtitles",
                   Data(std::any_of(tracks->begin(), tracks->end(),
                                    [](const auto& t) { return !t.shown; })));
        }
      } else {
        data.set("unreadable", Data(true));
      }
    }
    data.set("resume", resumeData(media, r, *id));
    data.set("seen", Data(seenBy(media, r, *id)));
    // Stands before the render, because headers can no longer change once the body is being
    // written.
    guard::AllowMediaSource(w);
    renderTemplate(w, "film_play", Map({{"film", data}}));
  };
}

http::Handler ContinueWatching(Media& media) {
  return [&media](http::ResponseWriter& w, http::Request& r) {
    // The list belongs to one person and changes as they watch, so no cache may keep it. Set
    // first, it goes with the error answers too.
    w.Header().Set("Cache-Control", "no-store");
    const auto user = media::UserOfSession(media.DB(), r.ContextValue("sid"));
    if (!user) return http::TextError(w, 401, "401 Unauthorized");
    const auto films = media::InProgress(media.DB(), *user, kContinueCount);
    if (!films) return http::TextError(w, 500, "500 Internal Server Error");
    Data list(Data::type::list);
    for (const media::InProgressFilm& f : *films) {
      std::string poster = "/films/" + std::to_string(f.filmID) + "/poster";
      // The picture's path, without its first character, goes into the address, so a new picture
      // gets a new address and a cached old one is not reused. A path of one character or none
      // adds nothing.
      if (f.posterPath.size() > 1) poster += "?v=" + http::QueryEscape(f.posterPath.substr(1));
      // Multiplied before dividing, as whole numbers would otherwise give 0: 120000 of 600000
      // gives 20. InProgress lets through only places under nine tenths of a known length, so the
      // result stays below 90.
      const int percent =
          f.durationMs > 0 ? static_cast<int>(f.positionMs * 100 / f.durationMs) : 0;
      list.push_back(Map({{"ID", Data(std::to_string(f.filmID))},
                          {"Title", Data(f.title)},
                          {"PosterURL", Data(poster)},
                          {"clock", Data(media::ClockOf(f.positionMs))},
                          {"percent", Data(std::to_string(percent))}}));
    }
    renderPartial(w, "continue_watching", Map({{"films", list}, {"any", Data(!films->empty())}}));
  };
}

}  // namespace media
