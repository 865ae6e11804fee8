/*
 * Turns a film and one of its items into what a browser can play: the file as it is, or a plan of
 * cuts for ffmpeg, along with a list of subtitle tracks and their text as WebVTT. Requests first
 * resolve the item to a stored path and a real one, then take the kept probe, or read a new one
 * when none is kept or the file has changed. A background thread can take the same path for films
 * not yet probed, so that later requests find the work done. Converted subtitles are shared
 * between requests in a small cache under its own lock.
 */
#include "media/media.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/decimal.h"
#include "platform/log/log.h"

namespace media {
namespace {

// A copied picture is cut on its keyframes, at least this far apart.
constexpr std::int64_t kCopySegmentMs = 4000;
// A picture made here is cut where asked: short segments, so that the first one (at the start
// or after a seek, each a new ffmpeg) comes quickly from an encoder that runs at a few times
// real time.
constexpr std::int64_t kTranscodeSegmentMs = 2000;
constexpr std::size_t kCachedSubtitles = 16;
// Films probed by one round of the background pass, before it looks again.
constexpr std::int64_t kProbeBatch = 50;

// The first track flagged as default wins, else track 0, else -1 for a film without sound. PlanFor
// uses the result as an index into Audio(), so Order has to count the audio tracks from 0.
std::int64_t defaultAudio(const KeptProbe& probe) {
  for (const MediaStream* a : probe.Audio()) {
    if (a->Default) return a->Order;
  }
  return probe.Audio().empty() ? -1 : 0;
}

// The rank counts from 0 and shows only when the language is unknown: rank 2 with the title
// "forcés" gives "Sous-titres 3 (forcés)". A title equal to the language's name is not repeated.
std::string labelOf(const std::optional<Language>& language, const std::string& title,
                    std::size_t rank) {
  std::string label = language ? language->name : "Sous-titres " + std::to_string(rank + 1);
  if (!title.empty() && (!language || title != language->name)) label += " (" + title + ")";
  return label;
}

}  // namespace

MediaSettings DefaultSettings(const std::filesystem::path& folder, int transcodes, int segmentsMB) {
  MediaSettings settings;
  settings.hls.folder = folder;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor. With transcodes
  // at 0 or less, 8 cores give 4 processes and 1 core still gives 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  settings.hls.maxProcesses =
      transcodes > 0 ? static_cast<std::size_t>(transcodes) : std::max<std::size_t>(1, cores / 2);
  // Widened before the shift, as 2048 MB is already 2^31 bytes, too many for an int. Zero or less
  // keeps the default of HlsOptions.
  if (segmentsMB > 0) settings.hls.maxBytes = static_cast<std::uint64_t>(segmentsMB) << 20;
  return settings;
}

// hls_ is built from settings_, since the parameter has been moved from by then; settings_ must
// therefore be declared before it. The thread starts in the body, once the members it uses exist.
Media::Media(db::Db& db, library::Catalog& catalog, MediaSettings settings)
    : db_(db), catalog_(catalog), settings_(std::move(settings)), hls_(settings_.hls) {
  if (settings_.backgroundProbes) {
    prober_ = std::jthread([this](std::stop_token stop) { probePass(stop); });
  }
}

Media::~Media() { Stop(); }

// The stop request both wakes the pass from its wait and reaches a probe under way through its
// token, so the join need not last a whole probeEvery. The joinable test covers a pass never
// started and a second call, which the destructor makes after an explicit Stop.
void Media::Stop() {
  prober_.request_stop();
  if (prober_.joinable()) prober_.join();
  hls_.Stop();
}

void Media::probePass(std::stop_token stop) {
  // Both are local because nobody notifies them: they only make a sleep that the stop token can
  // cut short.
  std::mutex waitMu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto films = Unprobed(db_, kProbeBatch);
    std::size_t probed = 0;
    if (films) {
      for (const FilmFileRow& film : *films) {
        if (stop.stop_requested()) return;
        // The item holding the file names it among its film's versions.
        auto source = sourceOf(film.filmID, film.filmID);
        auto kept = source ? probeOf(*source, stop) : Result<KeptProbe>(source.error());
        if (!kept) {
          const ErrorCode code = kept.error().code;
          // A missing file stays unprobed and comes back in later rounds, so logging it would
          // repeat the same line each time.
          if (code != ErrorCode::Cancelled && code != ErrorCode::NotFound) {
            logging::Std("media: probe of film ", film.filmID, ": ", kept.error().message);
          }
          continue;
        }
        // Only successes count towards a full batch. The keyframes are read ahead for PlanFor,
        // which asks for them again itself, so a failure here can be ignored.
        ++probed;
        (void)KeepKeyframes(db_, settings_.tools, *kept, source->real, stop);
      }
    }
    // A full batch read: more may wait at once. A file gone or outside every save path stays
    // unprobed, so a batch of those waits as any other.
    if (films && probed == kProbeBatch) continue;
    std::unique_lock lock(waitMu);
    wake.wait_for(lock, stop, settings_.probeEvery, [] { return false; });
  }
}

// The stored path is the key of the probe rows, while the real one, as given by the catalog, is
// the one opened. An item that is not among the film's versions is NotFound.
Result<Media::Source> Media::sourceOf(std::int64_t filmID, std::int64_t item) const {
  const library::FilmDetails film = TRY(catalog_.FindFilm(filmID));
  const library::FilmPart* part = library::FindPart(film.versions, item);
  if (part == nullptr) return Fail(ErrorCode::NotFound, "file not found");
  Source source{part->file, {}};
  source.real = TRY(catalog_.ServedFile(source.stored));
  return source;
}

Result<KeptProbe> Media::probeOf(const Source& source, std::stop_token stop) {
  auto kept = FindProbe(db_, source.stored);
  if (kept && IsCurrent(kept->file, source.real)) return kept;
  // A stale row and a missing one both go on to a new probe; any other failure of the lookup is
  // returned at once.
  if (!kept && kept.error().code != ErrorCode::NotFound) return std::move(kept).error();
  auto read = ProbeAndKeep(db_, settings_.tools, source.stored, source.real, std::move(stop));
  // The library's rows only order the versions: a failure there leaves the probe good.
  if (read) {
    if (const Status shared = ShareWithLibrary(db_, *read); !shared) {
      logging::Std("media: ", shared.error().message);
    }
  }
  return read;
}

Result<KeptProbe> Media::ProbeOf(std::int64_t filmID, std::int64_t item, std::stop_token stop) {
  const Source source = TRY(sourceOf(filmID, item));
  return probeOf(source, std::move(stop));
}

// The ids are read back by SubtitleText: "f" and a position in FindSidecars, which it calls again
// and so must list the files in the same order, or "s" and the stream's Order. Ranks run on across
// both kinds: after two sidecars, a stream of unknown language is "Sous-titres 3".
Result<std::vector<SubtitleTrack>> Media::Subtitles(std::int64_t filmID, std::int64_t item,
                                                    const KeptProbe& probe) {
  const Source source = TRY(sourceOf(filmID, item));
  const std::filesystem::path& real = source.real;
  std::vector<SubtitleTrack> tracks;
  const std::vector<Sidecar> sidecars = FindSidecars(real);
  for (std::size_t i = 0; i < sidecars.size(); ++i) {
    const Sidecar& s = sidecars[i];
    SubtitleTrack t;
    t.id = "f" + std::to_string(i);
    t.language = s.language ? s.language->code : "";
    t.label = labelOf(s.language, s.forced ? "forcés" : "", tracks.size());
    t.forced = s.forced;
    tracks.push_back(std::move(t));
  }
  for (const MediaStream* s : probe.Subtitles()) {
    SubtitleTrack t;
    t.id = "s" + std::to_string(s->Order);
    const auto language = LanguageOfTag(s->Language);
    t.language = language ? language->code : "";
    t.label = labelOf(language, s->Forced ? "forcés" : s->Title, tracks.size());
    // Picture subtitles are listed but marked as not shown, as SubtitleText refuses to convert
    // them.
    t.shown = !s->Picture;
    t.forced = s->Forced;
    t.isDefault = s->Default;
    tracks.push_back(std::move(t));
  }
  return tracks;
}

Result<std::string> Media::SubtitleText(std::int64_t filmID, std::int64_t item,
                                        const std::string& trackID, std::stop_token stop) {
  const Source source = TRY(sourceOf(filmID, item));
  const KeptProbe probe = TRY(probeOf(source, stop));
  const std::filesystem::path& real = source.real;
  // With the film's modification time in the key, a film replaced under the same path no longer
  // matches its old texts.
  const std::string key =
      real.string() + "\n" + std::to_string(probe.file.FileMtime) + "\n" + trackID;
  {
    std::lock_guard lock(subMu_);
    for (auto it = subtitles_.begin(); it != subtitles_.end(); ++it) {
      if (it->key == key) {
        // Moving the entry to the front keeps the list in order of last use; splice leaves the
        // iterator valid for the return.
        subtitles_.splice(subtitles_.begin(), subtitles_, it);
        return it->text;
      }
    }
  }
  // An id of one character or none gives no number, so trackID[0] below is read only when it
  // exists.
  const auto number =
      trackID.size() > 1 ? decimal::Parse<std::int64_t>(trackID.substr(1)) : std::nullopt;
  if (!number) return Fail(ErrorCode::NotFound, "no such subtitle track");
  std::string text;
  if (trackID[0] == 'f') {
    const std::vector<Sidecar> sidecars = FindSidecars(real);
    if (*number >= static_cast<std::int64_t>(sidecars.size())) {
      return Fail(ErrorCode::NotFound, "no such subtitle track");
    }
    text = TRY(SidecarToWebVTT(settings_.tools, sidecars[static_cast<std::size_t>(*number)], stop));
  } else if (trackID[0] == 's') {
    const auto subtitles = probe.Subtitles();
    const auto it = std::find_if(subtitles.begin(), subtitles.end(),
                                 [&](const MediaStream* s) { return s->Order == *number; });
    if (it == subtitles.end() || (*it)->Picture) {
      return Fail(ErrorCode::NotFound, "no such subtitle track");
    }
    text = TRY(StreamToWebVTT(settings_.tools, real, *number, stop));
  } else {
    return Fail(ErrorCode::NotFound, "no such subtitle track");
  }
  // Locked again only now, so that a slow conversion does not hold up requests the cache can
  // answer.
  std::lock_guard lock(subMu_);
  subtitles_.push_front({key, text});
  // Each call adds one entry, so dropping one is enough: the 17th pushes out the least recently
  // used.
  if (subtitles_.size() > kCachedSubtitles) subtitles_.pop_back();
  return text;
}

// The refusals come first and so hold for direct playback too. Then the audio track is chosen, as
// it can rule out the file as it is; only after that is the plan filled.
Result<Playback> Media::PlanFor(std::int64_t filmID, std::int64_t item, const BrowserReport& report,
                                std::stop_token stop) {
  const Source source = TRY(sourceOf(filmID, item));
  KeptProbe probe = TRY(probeOf(source, stop));
  const std::filesystem::path& real = source.real;
  if (!probe.file.Error.empty()) {
    return Fail(ErrorCode::Invalid,
                "Ce fichier ne peut pas être lu : ffmpeg n’y trouve ni image ni son lisibles (" +
                    probe.file.Error + ").");
  }
  if (probe.file.VideoCodec.empty()) {
    return Fail(ErrorCode::Invalid, "Ce fichier ne contient aucune image à montrer.");
  }
  if (probe.file.DurationMs <= 0) {
    return Fail(ErrorCode::Invalid,
                "La durée de ce fichier est inconnue : il ne peut pas être découpé pour la "
                "lecture. Téléchargez-le pour le regarder.");
  }
  const auto audio = probe.Audio();
  std::int64_t chosen = defaultAudio(probe);
  // A track number outside the film's range, negative included, falls back to the default track.
  if (report.audio >= 0 && report.audio < static_cast<int>(audio.size())) chosen = report.audio;
  Playback playback;
  // A direct playback carries no track number, so a track after the first needs a stream. A film
  // without sound (-1) can still go direct.
  if (report.fileAsIs && chosen <= 0) {
    playback.direct = true;
    return playback;
  }
  StreamPlan& plan = playback.plan;
  plan.file = real;
  plan.durationMs = probe.file.DurationMs;
  plan.audioOrder = static_cast<int>(chosen);
  plan.hdr = probe.file.HDR;
  plan.height = probe.file.Height;
  if (chosen >= 0) {
    const std::string& codec = audio[static_cast<std::size_t>(chosen)]->Codec;
    plan.copyAudio = (codec == "aac" && report.aac) || (codec == "mp3" && report.mp3);
  }
  // A copied video can only be cut on its keyframes, read once and kept.
  if (probe.file.VideoCodec == "h264" && report.h264 && !probe.file.HDR) {
    // Failing to read the keyframes is no error for the viewer: copyVideo stays false and the
    // picture is transcoded.
    if (KeepKeyframes(db_, settings_.tools, probe, real, stop)) {
      plan.copyVideo = !probe.file.Keyframes.empty();
    }
  }
  // Depends on copyVideo being settled above. A transcoded film of 10000 ms is cut at 0, 2000,
  // 4000, 6000 and 8000; a copied one with keyframes every 2500 ms has its first cut after 0 at
  // 5000, as 2500 is under the minimum.
  plan.cutsMs = plan.copyVideo ? KeyframeCuts(SplitKeyframes(probe.file.Keyframes),
                                              probe.file.DurationMs, kCopySegmentMs)
                               : EvenCuts(probe.file.DurationMs, kTranscodeSegmentMs);
  return playback;
}

}  // namespace media
