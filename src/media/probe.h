// probe: what a film's file holds, read by ffprobe (Debian's ffmpeg) as a child process.
//   ProbeFile      the container, duration, video stream and the audio and subtitle streams
//                  (ffprobe's JSON, parsed by ParseProbe); fails with the reason when ffprobe
//                  cannot read the file, ends past the time limit or says too much.
//   ReadKeyframes  the first video stream's keyframe times (ms, ascending), from its packets
//                  alone (no decoding; ParseKeyframes reads ffprobe's lines).
//   CodecsOf       the codec strings a browser is asked about (RFC 6381: "avc1.640028",
//                  "mp4a.40.2", "ac-3"), "" for a codec no browser names.
// Threads: stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/records.h"
#include "platform/result.h"

namespace media {

struct Probe {
  MediaProbe file;  // ID, File, FileSize, FileMtime and ProbedAt are the caller's to fill
  std::vector<MediaStream> streams;  // audio then subtitles, each in file order
};

struct ProbeTools {
  std::string ffprobe = "ffprobe";
  std::string ffmpeg = "ffmpeg";
  std::chrono::milliseconds probeLimit{30000};
  std::chrono::milliseconds keyframesLimit{180000};
};

Result<Probe> ParseProbe(std::string_view json);
Result<std::vector<std::int64_t>> ParseKeyframes(std::string_view csv);

Result<Probe> ProbeFile(const ProbeTools& tools, const std::filesystem::path& file,
                        std::stop_token stop = {});
Result<std::vector<std::int64_t>> ReadKeyframes(const ProbeTools& tools,
                                                const std::filesystem::path& file,
                                                std::stop_token stop = {});

std::string VideoCodecString(const MediaProbe& probe);
std::string AudioCodecString(std::string_view codec);
// Whether a subtitle codec is drawn as pictures rather than text.
bool IsPictureSubtitle(std::string_view codec);

// "1:02:13" from milliseconds; "3:07" under an hour.
std::string ClockOf(std::int64_t ms);

// The keyframes as stored ("0 2000 4160") and back.
std::string JoinKeyframes(const std::vector<std::int64_t>& ms);
std::vector<std::int64_t> SplitKeyframes(std::string_view text);

}  // namespace media
