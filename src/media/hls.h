// hls: the streams made on the fly by ffmpeg for the films a browser cannot play as they are.
// Each viewer gets a session of its own: a folder under the segments folder and at most one
// ffmpeg at a time, which writes numbered MPEG-TS segments of the plan's lengths from the
// segment asked for onwards. A segment asked for that is neither made nor about to be (a seek)
// restarts ffmpeg at that segment's time, so a seek anywhere waits for one segment only.
//   Open      starts a session for the person's login session `owner`; a second one of the same
//             owner and film replaces the first. Conflict when every slot is taken.
//   Playlist  the session's VOD playlist (every segment of the film, with its length).
//   Segment   the path of segment n once it is whole, starting or restarting ffmpeg as needed;
//             NotFound for an unknown session, another owner's, or n outside the film.
//   Sweep     run every half second by the sessions' own thread: a session whose viewer has
//             asked for nothing during `idle` is ended (ffmpeg killed, folder removed); ffmpeg
//             is paused once it is `lead` segments ahead of the viewer and resumed as the
//             viewer nears; segments far behind the viewer are removed, and the oldest of all
//             once the folder outgrows `maxBytes`.
// At start the segments folder is emptied; at Stop (or the end of the object) every ffmpeg is
// killed and the folder emptied again.
// Threads: every call from any thread. mu_ guards sessions_ and each session's state; it is
//   never held while waiting for a segment or spawning. The sweeper is a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "media/child.h"
#include "platform/result.h"

namespace media {

// What ffmpeg is to make of one film for one viewer.
struct StreamPlan {
  std::filesystem::path file;        // the real file, checked inside a save path
  std::vector<std::int64_t> cutsMs;  // segment starts, from 0, ascending
  std::int64_t durationMs = 0;
  bool copyVideo = false;  // else H.264
  int audioOrder = -1;     // ffmpeg's "a:N"; -1: no sound
  bool copyAudio = false;  // else AAC stereo
  bool hdr = false;        // tone-mapped to SDR when transcoded
  std::int64_t height = 0;
};

// Segment starts every `lengthMs` over a film of `durationMs`.
std::vector<std::int64_t> EvenCuts(std::int64_t durationMs, std::int64_t lengthMs);
// Segment starts on keyframes, each segment at least `lengthMs` long where the keyframes allow.
std::vector<std::int64_t> KeyframeCuts(const std::vector<std::int64_t>& keyframesMs,
                                       std::int64_t durationMs, std::int64_t lengthMs);
// The playlist of a plan's segments.
std::string PlaylistOf(const std::vector<std::int64_t>& cutsMs, std::int64_t durationMs);
// ffmpeg's arguments for the plan from segment `first`, writing into `folder`.
std::vector<std::string> FfmpegArgs(const std::string& ffmpeg, const StreamPlan& plan,
                                    std::size_t first, const std::filesystem::path& folder);

struct HlsOptions {
  std::filesystem::path folder;
  std::string ffmpeg = "ffmpeg";
  std::size_t maxProcesses = 1;
  std::chrono::milliseconds idle{60000};
  std::uint64_t maxBytes = std::uint64_t{4} << 30;
  std::size_t lead = 10;   // segments made ahead of the viewer before ffmpeg is paused
  std::size_t behind = 4;  // segments kept behind the viewer
  std::chrono::milliseconds segmentWait{30000};
};

class HlsSessions {
 public:
  explicit HlsSessions(HlsOptions options);
  HlsSessions(const HlsSessions&) = delete;
  HlsSessions& operator=(const HlsSessions&) = delete;
  ~HlsSessions();

  Result<std::string> Open(const std::string& owner, std::int64_t filmID, StreamPlan plan);
  Result<std::string> Playlist(const std::string& id, const std::string& owner);
  Result<std::filesystem::path> Segment(const std::string& id, const std::string& owner,
                                        std::size_t n, std::stop_token stop = {});
  void Sweep();
  // Kills every ffmpeg, ends every session and empties the folder; Open fails after it.
  void Stop();

  std::size_t Sessions();
  std::size_t RunningProcesses();
  const HlsOptions& Options() const { return options_; }

 private:
  struct Session;
  std::filesystem::path segmentPath(const Session& s, std::size_t n) const;
  // Whether segment n is whole: the next one exists, or ffmpeg ended well after writing it.
  bool isWhole(Session& s, std::size_t n);
  Status startAt(Session& s, std::size_t n);
  void endRun(Session& s);
  void trimBehind(Session& s);
  void boundFolder();
  void endSession(std::map<std::string, std::unique_ptr<Session>>::iterator it);

  HlsOptions options_;
  std::mutex mu_;  // guards sessions_, stopped_ and every Session's fields
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  bool stopped_ = false;
  std::jthread sweeper_;  // last: its work uses the members above
};

}  // namespace media
