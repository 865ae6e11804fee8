/*
 * Serves films as HLS streams cut into numbered segments, which ffmpeg writes into one folder per
 * session. A plan's cuts fix the whole playlist in advance, so a player may ask for any segment;
 * Segment waits for it or restarts ffmpeg there, polling the disk for progress. The sweeper thread
 * drops idle sessions, pauses runs too far ahead and deletes old segments. mu_ guards the
 * sessions, and the private helpers expect it held. Segment lets go of it between polls, so a
 * session may vanish meanwhile and is looked up each time.
 */
#include "media/hls.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/decimal.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"

namespace media {

namespace fs = std::filesystem;

// One viewer's stream of one film: its plan, its folder of segments and the ffmpeg run filling it.
// A run makes the segments from runFirst on; a seek elsewhere replaces the run, not the session.
struct HlsSessions::Session {
  std::string id;
  std::string owner;
  std::int64_t filmID = 0;
  StreamPlan plan;
  fs::path folder;
  Child child;
  bool paused = false;
  bool endedWell = false;    // the last run reached the end of the film
  std::string failure;       // the last run's error output, when it failed
  std::size_t runFirst = 0;  // the first segment of the current (or last) run
  std::size_t madeUpTo = 0;  // segments [runFirst, madeUpTo) of this run exist on disk
  std::size_t lastAsked = 0;
  std::chrono::steady_clock::time_point lastAsk;
};

namespace {

// Past ffmpeg's 3/23 s step back for B-frames, well short of the next cut (a second at least).
constexpr std::int64_t kCopySeekPastMs = 200;

// Four 32-bit words of eight hex digits each make 32 characters, fit for both a folder name and an
// address. The lowest digit comes first: 0x1234abcd gives "dcba4321".
std::string randomID() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = device();
    for (int b = 0; b < 8; ++b) id += kHex[(word >> (b * 4)) & 15];
  }
  return id;
}

std::string seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
  return buf;
}

void emptyFolder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
}

// The last line of ffmpeg's error output in the session's log.
std::string lastLineOf(const fs::path& log) {
  std::FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return "";
  std::string last;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) last = text;
  }
  std::fclose(f);
  return last;
}

}  // namespace

// lengthMs must be above zero, or the loop would not end. A film of 10000 ms with a length of 4000
// gives 0, 4000 and 8000: the last segment is what remains, here 2000 ms.
std::vector<std::int64_t> EvenCuts(std::int64_t durationMs, std::int64_t lengthMs) {
  std::vector<std::int64_t> cuts{0};
  for (std::int64_t t = lengthMs; t < durationMs; t += lengthMs) cuts.push_back(t);
  return cuts;
}

// Each cut is the first keyframe at least lengthMs past the cut before it, so keyframesMs must
// ascend. With keyframes 0, 2000, 5000 and 9500, a length of 4000 and a duration of 10000, the
// cuts are 0 and 5000: 2000 comes too early and 9500 too near the end.
std::vector<std::int64_t> KeyframeCuts(const std::vector<std::int64_t>& keyframesMs,
                                       std::int64_t durationMs, std::int64_t lengthMs) {
  std::vector<std::int64_t> cuts{0};
  for (const std::int64_t k : keyframesMs) {
    // A last segment shorter than a second would be cut for nothing.
    if (k >= cuts.back() + lengthMs && k + 1000 < durationMs) cuts.push_back(k);
  }
  return cuts;
}

std::string PlaylistOf(const std::vector<std::int64_t>& cutsMs, std::int64_t durationMs) {
  std::int64_t longest = 1;
  std::string segments;
  for (std::size_t i = 0; i < cutsMs.size(); ++i) {
    const std::int64_t end = i + 1 < cutsMs.size() ? cutsMs[i + 1] : durationMs;
    const std::int64_t length = std::max<std::int64_t>(end - cutsMs[i], 1);
    longest = std::max(longest, length);
    segments += "#EXTINF:" + seconds(length) + ",\nseg-" + std::to_string(i) + ".ts\n";
  }
  // The target duration is the longest segment rounded up to whole seconds, so that no segment
  // outlasts it: 4000 ms gives 4, 4004 ms gives 5. VOD and the end mark declare the list complete,
  // though the segments themselves are made later.
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
         std::to_string((longest + 999) / 1000) +
         "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n" + segments + "#EXT-X-ENDLIST\n";
}

std::vector<std::string> FfmpegArgs(const std::string& ffmpeg, const StreamPlan& plan,
                                    std::size_t first, const fs::path& folder) {
  const std::int64_t startMs = plan.cutsMs.at(first);
  std::vector<std::string> args{ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-v", "error"};
  if (startMs > 0 && plan.copyVideo) {
    // A copied picture starts at the keyframe at or before the place ffmpeg seeks to, and
    // ffmpeg seeks 3/23 s before the time asked when the picture has B-frames: asked a little
    // after the cut, it lands on the cut's keyframe with or without them. Every packet from
    // there is kept, so that the sound starts with the picture.
    args.insert(args.end(), {"-noaccurate_seek", "-ss", seconds(startMs + kCopySeekPastMs)});
  } else if (startMs > 0) {
    args.insert(args.end(), {"-ss", seconds(startMs)});
  }
  args.insert(args.end(), {"-i", "file:" + plan.file.string(), "-map", "0:v:0"});
  if (plan.audioOrder >= 0)
    args.insert(args.end(), {"-map", "0:a:" + std::to_string(plan.audioOrder)});
  if (plan.copyVideo) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    std::string filter = plan.hdr ? "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                                    "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
                                  : "";
    // Larger than 1080 lines costs more than it shows in a browser window.
    filter += plan.height > 1080 ? "scale=-2:1080," : "";
    filter += "format=yuv420p";
    // The second cut serves as the step, so the forced keyframes fall on the cuts only when these
    // are evenly spaced. Starting at 8000 with the second cut at 4000 gives
    // gte(t,8.000+n_forced*4.000): keyframes at 8, 12 and 16 s.
    std::string keyframes = "expr:gte(t," + seconds(startMs) + "+n_forced*" +
                            seconds(plan.cutsMs.size() > 1 ? plan.cutsMs[1] : 4000) + ")";
    args.insert(args.end(),
                {"-vf", filter, "-c:v", "libx264", "-preset", "veryfast", "-crf", "22", "-maxrate",
                 "12M", "-bufsize", "24M", "-profile:v", "high", "-force_key_frames", keyframes});
  }
  if (plan.audioOrder >= 0) {
    if (plan.copyAudio) {
      args.insert(args.end(), {"-c:a", "copy"});
    } else {
      args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "192k"});
    }
  }
  std::string times;
  // Only cuts after this run's first segment count: with cuts 0, 4000, 8000, 12000 and first 1 the
  // list is "7.999,11.999".
  for (std::size_t i = first + 1; i < plan.cutsMs.size(); ++i) {
    if (!times.empty()) times += ',';
    // Just before the cut, so that the keyframe on it opens the next segment.
    times += seconds(plan.cutsMs[i] - 1);
  }
  // -copyts keeps the film's own times, so segments made by different runs join up, and the cut
  // times above, counted from the start of the film, hold for a run begun midway. The start number
  // gives the files the numbers the playlist uses.
  args.insert(args.end(), {"-sn",
                           "-dn",
                           "-map_metadata",
                           "-1",
                           "-map_chapters",
                           "-1",
                           "-copyts",
                           "-avoid_negative_ts",
                           "disabled",
                           "-muxdelay",
                           "0",
                           "-muxpreload",
                           "0",
                           "-max_muxing_queue_size",
                           "4096",
                           "-f",
                           "segment",
                           "-segment_format",
                           "mpegts",
                           "-segment_start_number",
                           std::to_string(first)});
  if (!times.empty()) args.insert(args.end(), {"-segment_times", times});
  args.push_back((folder / "seg-%d.ts").string());
  return args;
}

HlsSessions::HlsSessions(HlsOptions options) : options_(std::move(options)) {
  emptyFolder(options_.folder);
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(waitMu);
        // The predicate is never true, so this sleeps for 500 ms unless a stop request cuts it
        // short; a plain sleep would hold up the destructor.
        wake.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
      }
      if (!stop.stop_requested()) Sweep();
    }
  });
}

HlsSessions::~HlsSessions() {
  // The sweeper is joined before anything is torn down, so that no sweep touches members being
  // destroyed.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
  Stop();
}

fs::path HlsSessions::segmentPath(const Session& s, std::size_t n) const {
  return s.folder / ("seg-" + std::to_string(n) + ".ts");
}

// ffmpeg closes a segment before it opens the next, so segment n is whole once file n + 1 exists;
// a file with none after it may still be growing.
bool HlsSessions::isWhole(Session& s, std::size_t n) {
  std::error_code ec;
  if (!fs::exists(segmentPath(s, n), ec)) return false;
  if (n + 1 >= s.plan.cutsMs.size()) {
    // The last segment is whole once its run has ended well.
    if (s.child.Running()) return false;
    return s.child.ExitStatus() == 0 || s.endedWell;
  }
  if (fs::exists(segmentPath(s, n + 1), ec)) return true;
  // A run that ended well wrote every segment it opened whole.
  if (!s.child.Running() && (s.child.ExitStatus() == 0 || s.endedWell)) return true;
  return false;
}

void HlsSessions::endRun(Session& s) {
  // This comes before Kill because Running records the status of a run that ended by itself, while
  // Kill would reap it and lose the status.
  const bool wasRunning = s.child.Running();
  if (!wasRunning && s.child.ExitStatus() == 0) s.endedWell = true;
  s.child.Kill();
  s.paused = false;
  if (!wasRunning) return;
  // The segment the killed run was writing is not whole.
  std::error_code ec;
  for (std::size_t n = s.runFirst; n < s.plan.cutsMs.size(); ++n) {
    if (!fs::exists(segmentPath(s, n), ec)) break;
    if (!fs::exists(segmentPath(s, n + 1), ec)) fs::remove(segmentPath(s, n), ec);
  }
}

Status HlsSessions::startAt(Session& s, std::size_t n) {
  // The old ffmpeg must be dead before its segments are removed below, or it could go on writing
  // them.
  endRun(s);
  s.endedWell = false;
  s.failure.clear();
  // Every segment from n on is made again by the new run: one left by an earlier run must not
  // pass for the next of this run's (which tells that a segment is whole).
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(s.folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("seg-") || !name.ends_with(".ts")) continue;
    const auto k = decimal::Parse<std::size_t>(name.substr(4, name.size() - 7));
    if (k && *k >= n) fs::remove(entry.path(), ec);
  }
  // The log is truncated for each run, so that the last line read from it belongs to the newest
  // one.
  sys::Fd log(
      ::open((s.folder / "ffmpeg.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto child = Child::Spawn(FfmpegArgs(options_.ffmpeg, s.plan, n, s.folder), -1, log.get());
  if (!child) return std::move(child).error();
  s.child = std::move(*child);
  s.runFirst = n;
  s.madeUpTo = n;
  return {};
}

Result<std::string> HlsSessions::Open(const std::string& owner, std::int64_t filmID,
                                      StreamPlan plan) {
  if (plan.cutsMs.empty()) return Fail(ErrorCode::Invalid, "no segment to make");
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(ErrorCode::Cancelled, "the server is stopping");
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto next = std::next(it);
    // The same login's earlier stream of this film goes before the slots are counted, so opening
    // the film again does not need a second slot.
    if (it->second->owner == owner && it->second->filmID == filmID) endSession(it);
    it = next;
  }
  // Sessions are counted, not processes: one whose ffmpeg has finished still holds its slot until
  // the session ends.
  if (sessions_.size() >= options_.maxProcesses) {
    return Fail(ErrorCode::Conflict, "every transcoding slot is taken");
  }
  auto s = std::make_unique<Session>();
  s->id = randomID();
  s->owner = owner;
  s->filmID = filmID;
  s->plan = std::move(plan);
  s->folder = options_.folder / s->id;
  s->lastAsk = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!fs::create_directories(s->folder, ec) || ec) {
    return Fail(ErrorCode::Internal, "cannot make the segments folder: " + ec.message());
  }
  const std::string id = s->id;
  sessions_.emplace(id, std::move(s));
  return id;
}

Result<std::string> HlsSessions::Playlist(const std::string& id, const std::string& owner) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->owner != owner) {
    return Fail(ErrorCode::NotFound, "no such stream");
  }
  it->second->lastAsk = std::chrono::steady_clock::now();
  return PlaylistOf(it->second->plan.cutsMs, it->second->plan.durationMs);
}

Result<fs::path> HlsSessions::Segment(const std::string& id, const std::string& owner,
                                      std::size_t n, std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + options_.segmentWait;
  // Set once this call has started a run. If no run is alive after that and the segment is still
  // not whole, the call fails with ffmpeg's last error instead of starting it over and over.
  bool started = false;
  while (true) {
    {
      std::lock_guard lock(mu_);
      const auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second->owner != owner) {
        return Fail(ErrorCode::NotFound, "no such stream");
      }
      Session& s = *it->second;
      if (n >= s.plan.cutsMs.size()) return Fail(ErrorCode::NotFound, "no such segment");
      s.lastAsk = std::chrono::steady_clock::now();
      s.lastAsked = n;
      if (isWhole(s, n)) return segmentPath(s, n);
      const bool running = s.child.Running();
      if (running && s.paused) {
        s.child.Resume();
        s.paused = false;
      }
      // The run under way reaches n soon: wait for it. Anything else starts a run at n.
      const bool coming = running && n >= s.runFirst && n <= s.madeUpTo + 2;
      if (!coming && !running && started) {
        const std::string why = lastLineOf(s.folder / "ffmpeg.log");
        logging::Std("media: ffmpeg failed on film ", s.filmID, ": ", why);
        return Fail(ErrorCode::Upstream, why.empty() ? "ffmpeg ended without the segment" : why);
      }
      // With runFirst 10 and madeUpTo 14, segment 16 is waited for, while 9 or 17 replaces the run
      // with one that starts there.
      if (!coming) {
        TRY(startAt(s, n));
        started = true;
      }
      std::error_code ec;
      // madeUpTo counts files that exist, so the last one may still be growing; isWhole decides
      // whether a segment can be served.
      while (s.madeUpTo < s.plan.cutsMs.size() && fs::exists(segmentPath(s, s.madeUpTo), ec)) {
        ++s.madeUpTo;
      }
    }
    if (stop.stop_requested()) return Fail(ErrorCode::Cancelled, "the viewer went away");
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(ErrorCode::Cancelled, "the segment took too long to make");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void HlsSessions::trimBehind(Session& s) {
  if (s.lastAsked <= options_.behind) return;
  std::error_code ec;
  // With lastAsked 10 and behind 3, segments 6 down to 0 go, and 7 to 9 stay for a short step
  // back. The first one missing ends the loop, as those below it are taken to have gone in earlier
  // sweeps.
  for (std::size_t n = s.lastAsked - options_.behind; n-- > 0;) {
    if (!fs::remove(segmentPath(s, n), ec)) break;
  }
}

void HlsSessions::boundFolder() {
  std::error_code ec;
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(options_.folder, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  // Over the bound: the segments furthest behind their viewers go first, then ffmpeg waits.
  for (auto& [id, s] : sessions_) {
    if (total <= options_.maxBytes) return;
    for (std::size_t n = 0; n < s->lastAsked; ++n) {
      // A segment already gone sets ec and is skipped. The min keeps the unsigned total from
      // wrapping when a file has grown since it was counted.
      const auto size = fs::file_size(segmentPath(*s, n), ec);
      if (!ec && fs::remove(segmentPath(*s, n), ec)) total -= std::min<std::uint64_t>(size, total);
    }
  }
  if (total <= options_.maxBytes) return;
  // A run paused here goes on when its viewer asks for a segment not yet whole, or when Sweep
  // finds its lead small enough.
  for (auto& [id, s] : sessions_) {
    if (s->child.Running() && !s->paused) {
      s->child.Pause();
      s->paused = true;
    }
  }
}

void HlsSessions::endSession(std::map<std::string, std::unique_ptr<Session>>::iterator it) {
  // ffmpeg dies before the folder goes, or it could write into it during the removal.
  it->second->child.Kill();
  std::error_code ec;
  fs::remove_all(it->second->folder, ec);
  sessions_.erase(it);
}

void HlsSessions::Sweep() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto next = std::next(it);
    Session& s = *it->second;
    if (now - s.lastAsk > options_.idle) {
      endSession(it);
      it = next;
      continue;
    }
    std::error_code ec;
    while (s.madeUpTo < s.plan.cutsMs.size() && fs::exists(segmentPath(s, s.madeUpTo), ec)) {
      ++s.madeUpTo;
    }
    if (s.child.Running()) {
      // The test keeps the unsigned difference from wrapping after a seek forward. Two thresholds
      // then spare a run from being stopped and resumed at every sweep: with a lead of 10 it
      // pauses at 11 segments ahead and resumes at 5.
      const std::size_t ahead = s.madeUpTo > s.lastAsked ? s.madeUpTo - s.lastAsked : 0;
      if (!s.paused && ahead > options_.lead) {
        s.child.Pause();
        s.paused = true;
      } else if (s.paused && ahead <= options_.lead / 2) {
        s.child.Resume();
        s.paused = false;
      }
    }
    trimBehind(s);
    it = next;
  }
  boundFolder();
}

void HlsSessions::Stop() {
  std::lock_guard lock(mu_);
  // Set under the lock that Open takes, so no session can be added once the map has been emptied.
  stopped_ = true;
  while (!sessions_.empty()) endSession(sessions_.begin());
  emptyFolder(options_.folder);
}

std::size_t HlsSessions::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t HlsSessions::RunningProcesses() {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  // A paused process is counted as well, since Running is true for it.
  for (auto& [id, s] : sessions_) running += s->child.Running() ? 1 : 0;
  return running;
}

}  // namespace media
