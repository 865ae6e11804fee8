// media: how the films play. Made once in main over the Db and the catalog (which says where a
// film's file is and that it lies inside a save path); it owns the streams made on the fly
// (hls.h) and the background pass that probes the films not probed yet: every film at start,
// then the films imported since, every kProbeEvery (each file of each version and part; what
// the probe finds of a picture's size orders the film's versions).
// A film's `item` names one of its versions or parts (the metadata item holding the file, see
// library::FindPart); 0 is the version played by default.
//   ProbeOf    the kept probe of the film's file, read first (within the probe's time limit)
//              when it has none or the file changed since.
//   Subtitles  the film's subtitle tracks: the files beside it, its text streams, its picture
//              streams (not shown).
//   PlanFor    what the browser is to get: the file itself, or a stream with the video copied
//              or made H.264 and the sound copied or made AAC, from what the browser reported.
// Threads: every call from any thread; the background pass runs on a thread of its own and
//   ends at Stop (or the object's end). The cached subtitles have their own lock (subMu_).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "library/catalog.h"
#include "media/hls.h"
#include "media/probe.h"
#include "media/probe_store.h"
#include "media/subtitles.h"

namespace media {

struct MediaSettings {
  ProbeTools tools;
  HlsOptions hls;
  std::chrono::milliseconds probeEvery{15000};
  bool backgroundProbes = true;
};

// The settings of this machine: one ffmpeg per two cores unless `transcodes` says, segments
// under `folder`, at most `segmentsMB`.
MediaSettings DefaultSettings(const std::filesystem::path& folder, int transcodes, int segmentsMB);

struct SubtitleTrack {
  std::string id;  // "f0" (a file beside the film) or "s2" (the film's third subtitle stream)
  std::string label;
  std::string language;  // BCP 47 ("fr"), "" when unknown
  bool shown = true;     // false: drawn as pictures, which a browser cannot show
  bool forced = false;
  bool isDefault = false;
};

// What the page reports that its browser decodes.
struct BrowserReport {
  int audio = -1;         // the audio track chosen (its "a:N"); -1: the file's default
  bool fileAsIs = false;  // the file itself plays, with its first audio track
  bool h264 = false;      // the file's H.264 video plays in a stream
  bool aac = true;        // AAC in a stream
  bool mp3 = false;       // MP3 in a stream
};

struct Playback {
  bool direct = false;  // the file itself
  StreamPlan plan;      // when not direct
};

class Media {
 public:
  Media(db::Db& db, library::Catalog& catalog, MediaSettings settings);
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;
  ~Media();

  Result<KeptProbe> ProbeOf(std::int64_t filmID, std::int64_t item = 0, std::stop_token stop = {});
  Result<std::vector<SubtitleTrack>> Subtitles(std::int64_t filmID, std::int64_t item,
                                               const KeptProbe& probe);
  // The WebVTT text of one of the film's tracks (kept in memory for the next viewer).
  Result<std::string> SubtitleText(std::int64_t filmID, std::int64_t item,
                                   const std::string& trackID, std::stop_token stop);
  // NotFound when the film or its file is gone; Invalid (with the reason in French) when it
  // cannot be played at all.
  Result<Playback> PlanFor(std::int64_t filmID, std::int64_t item, const BrowserReport& report,
                           std::stop_token stop = {});

  HlsSessions& Hls() { return hls_; }
  db::Db& DB() { return db_; }
  library::Catalog& Catalog() { return catalog_; }
  const MediaSettings& Settings() const { return settings_; }
  // Ends the background pass and every ffmpeg.
  void Stop();

 private:
  // A film's file as the library stores it and where it really is.
  struct Source {
    std::string stored;
    std::filesystem::path real;
  };
  Result<Source> sourceOf(std::int64_t filmID, std::int64_t item) const;
  Result<KeptProbe> probeOf(const Source& source, std::stop_token stop);
  void probePass(std::stop_token stop);

  db::Db& db_;
  library::Catalog& catalog_;
  MediaSettings settings_;
  HlsSessions hls_;
  std::mutex subMu_;  // guards subtitles_
  struct CachedSubtitle {
    std::string key;
    std::string text;
  };
  std::list<CachedSubtitle> subtitles_;  // the most recent first, a few at most
  std::jthread prober_;                  // last: its work uses the members above
};

}  // namespace media
