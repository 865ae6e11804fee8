/*
 * Runs ffprobe on a film and turns its answers into a Probe or a list of keyframe times. ProbeFile
 * and ReadKeyframes start the child process and hand its text to ParseProbe and ParseKeyframes,
 * which work on text alone. A field that is absent or of an unexpected type becomes empty text or
 * 0 instead of an error, and later code takes these as unknown. The remaining functions turn a
 * probe into the codec strings browsers know, times into clock text, and keyframe lists into text
 * and back.
 */
#include "media/probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "media/child.h"

namespace media {
namespace {

using nlohmann::json;

// Takes a string or a whole number, as ffprobe writes some values as one and some as the other.
std::string textOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "";
}

// Text is read up to its first non-digit: "48000" gives 48000. Text without a leading number, or
// with one too large, leaves the 0 set beforehand.
std::int64_t intOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    std::int64_t value = 0;
    const std::string& s = it->get_ref<const std::string&>();
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value;
  }
  return 0;
}

// ffprobe writes seconds as text with six decimals ("5423.125000").
std::int64_t msOf(const std::string& seconds) {
  if (seconds.empty()) return 0;
  char* end = nullptr;
  const double value = std::strtod(seconds.c_str(), &end);
  // Text such as "N/A" moves `end` nowhere. strtod also accepts "inf" and "nan", which llround
  // could not turn into a time. Negative times count as 0.
  if (end == seconds.c_str() || !std::isfinite(value) || value < 0) return 0;
  // Rounded, not cut: 1.001 * 1000 comes out just under 1001 in a double and would lose a
  // millisecond.
  return std::llround(value * 1000);
}

bool flagOf(const json& stream, const char* key) {
  const auto d = stream.find("disposition");
  return d != stream.end() && d->is_object() && intOf(*d, key) != 0;
}

std::string tagOf(const json& stream, const char* key) {
  const auto tags = stream.find("tags");
  return tags != stream.end() && tags->is_object() ? textOf(*tags, key) : "";
}

// The two transfer names are PQ, used by HDR10, and HLG. Dolby Vision can show only in the side
// data, as an entry whose type contains "DOVI".
bool isHDR(const json& stream) {
  const std::string transfer = textOf(stream, "color_transfer");
  if (transfer == "smpte2084" || transfer == "arib-std-b67") return true;
  const auto side = stream.find("side_data_list");
  if (side == stream.end() || !side->is_array()) return false;
  for (const json& entry : *side) {
    if (entry.is_object() && textOf(entry, "side_data_type").find("DOVI") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void readVideo(const json& stream, MediaProbe& probe) {
  probe.VideoCodec = textOf(stream, "codec_name");
  probe.VideoProfile = textOf(stream, "profile");
  probe.VideoLevel = intOf(stream, "level");
  probe.PixelFormat = textOf(stream, "pix_fmt");
  probe.Width = intOf(stream, "width");
  probe.Height = intOf(stream, "height");
  probe.HDR = isHDR(stream);
}

// `order` counts within one kind while Index is the place among all streams of the file, so the
// two differ as soon as a video stream comes first.
MediaStream streamOf(const json& stream, const std::string& kind, std::int64_t order) {
  MediaStream s;
  s.Kind = kind;
  s.Index = intOf(stream, "index");
  s.Order = order;
  s.Codec = textOf(stream, "codec_name");
  s.Channels = intOf(stream, "channels");
  s.Language = tagOf(stream, "language");
  // "und" is the ISO 639 code for an undetermined language; cleared, it is handled like a missing
  // tag.
  if (s.Language == "und") s.Language.clear();
  s.Title = tagOf(stream, "title");
  s.Default = flagOf(stream, "default");
  s.Forced = flagOf(stream, "forced");
  s.Picture = kind == "subtitle" && IsPictureSubtitle(s.Codec);
  return s;
}

}  // namespace

// These formats hold bitmaps, so there is no text in them to turn into WebVTT.
bool IsPictureSubtitle(std::string_view codec) {
  return codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" || codec == "dvb_subtitle" ||
         codec == "xsub";
}

Result<Probe> ParseProbe(std::string_view text) {
  // With false as the last argument a syntax error throws nothing and gives a discarded value,
  // which is no object and so fails the next test.
  const json root = json::parse(text, nullptr, false);
  if (!root.is_object()) return Fail(ErrorCode::Invalid, "ffprobe's answer is no JSON object");
  const auto format = root.find("format");
  if (format == root.end() || !format->is_object()) {
    return Fail(ErrorCode::Invalid, "ffprobe found no container");
  }
  Probe probe;
  probe.file.Container = textOf(*format, "format_name");
  probe.file.DurationMs = msOf(textOf(*format, "duration"));
  std::vector<MediaStream> subtitles;
  std::int64_t audioOrder = 0;
  std::int64_t subtitleOrder = 0;
  const auto streams = root.find("streams");
  if (streams != root.end() && streams->is_array()) {
    for (const json& stream : *streams) {
      if (!stream.is_object()) continue;
      const std::string type = textOf(stream, "codec_type");
      // A cover picture travels as a video stream of one frame: it is no film.
      if (type == "video" && probe.file.VideoCodec.empty() && !flagOf(stream, "attached_pic")) {
        // Only the first real picture stream is kept; once VideoCodec is set, further video
        // streams fall through all the branches.
        readVideo(stream, probe.file);
      } else if (type == "audio") {
        // Streams video, audio, subtitle, audio give the audio tracks orders 0 and 1 and the
        // subtitle order 0.
        probe.streams.push_back(streamOf(stream, "audio", audioOrder++));
      } else if (type == "subtitle") {
        subtitles.push_back(streamOf(stream, "subtitle", subtitleOrder++));
      }
    }
  }
  // Subtitles are gathered apart so that all the audio tracks come first, whatever the order in
  // the file.
  probe.streams.insert(probe.streams.end(), subtitles.begin(), subtitles.end());
  // One of the two is enough: a file with sound alone passes, with an empty VideoCodec.
  if (probe.file.VideoCodec.empty() && audioOrder == 0) {
    return Fail(ErrorCode::Invalid, "the file holds neither picture nor sound");
  }
  return probe;
}

// Lines "12.345000,K__" (time, flags) of every packet of the first video stream.
Result<std::vector<std::int64_t>> ParseKeyframes(std::string_view csv) {
  std::vector<std::int64_t> keyframes;
  while (!csv.empty()) {
    const std::size_t end = csv.find('\n');
    std::string_view line = csv.substr(0, end);
    // A last line without a newline is still read, then the text is emptied to end the loop.
    csv = end == std::string_view::npos ? std::string_view{} : csv.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos || comma + 1 >= line.size()) continue;
    if (line[comma + 1] != 'K') continue;
    const std::string time(line.substr(0, comma));
    if (time == "N/A") continue;
    keyframes.push_back(msOf(time));
  }
  // Packets come in decoding order, which need not be that of their times. Sorting also brings
  // equal times together, which unique needs to drop them.
  std::sort(keyframes.begin(), keyframes.end());
  keyframes.erase(std::unique(keyframes.begin(), keyframes.end()), keyframes.end());
  if (keyframes.empty()) return Fail(ErrorCode::Invalid, "no keyframe found");
  return keyframes;
}

Result<Probe> ProbeFile(const ProbeTools& tools, const std::filesystem::path& file,
                        std::stop_token stop) {
  // "file:" keeps any name from being read as another protocol or an option.
  const RunOutput out = TRY(Run({tools.ffprobe, "-v", "error", "-print_format", "json",
                                 "-show_format", "-show_streams", "file:" + file.string()},
                                {tools.probeLimit, std::size_t{4} << 20}, std::move(stop)));
  if (out.exitStatus != 0) {
    std::string reason = out.errTail;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    // The reason is the last line of the error text. The trailing newlines had to go first, or
    // this search would stop at the final one and leave the reason empty.
    const std::size_t lastLine = reason.rfind('\n');
    if (lastLine != std::string::npos) reason.erase(0, lastLine + 1);
    return Fail(ErrorCode::Invalid, "ffprobe cannot read the file: " + reason);
  }
  return ParseProbe(out.out);
}

Result<std::vector<std::int64_t>> ReadKeyframes(const ProbeTools& tools,
                                                const std::filesystem::path& file,
                                                std::stop_token stop) {
  // Goes through the packets of the first video stream without decoding them, since the flags
  // already tell the keyframes. That still means reading the whole film, hence a time limit apart
  // from ProbeFile's.
  const RunOutput out =
      TRY(Run({tools.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
               "packet=pts_time,flags", "-of", "csv=p=0", "file:" + file.string()},
              {tools.keyframesLimit, std::size_t{64} << 20}, std::move(stop)));
  if (out.exitStatus != 0) return Fail(ErrorCode::Invalid, "ffprobe cannot list the keyframes");
  return ParseKeyframes(out.out);
}

namespace {

// The profile_idc of an H.264 profile as ffprobe names it.
int avcProfile(std::string_view profile) {
  // Also takes in "Constrained Baseline", which shares the number 66 and is told apart in
  // VideoCodecString.
  if (profile.find("Baseline") != std::string_view::npos) return 66;
  if (profile == "Main") return 77;
  if (profile == "Extended") return 88;
  // An exact match, as a test on the start would catch "High 10" and the others below; those do
  // use the start, to include variants such as "High 10 Intra".
  if (profile == "High") return 100;
  if (profile.starts_with("High 10")) return 110;
  if (profile.starts_with("High 4:2:2")) return 122;
  if (profile.starts_with("High 4:4:4")) return 244;
  return 0;
}

std::string hex2(int value) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
  return buf;
}

}  // namespace

// The value for the `codecs` part of a MIME type; empty when no string is known for the codec or
// its H.264 profile. High at level 41 gives "avc1.640029": 100, 0 and 41, each as two hex digits.
std::string VideoCodecString(const MediaProbe& probe) {
  const std::string& codec = probe.VideoCodec;
  if (codec == "h264") {
    const int profile = avcProfile(probe.VideoProfile);
    if (profile == 0) return "";
    // 0xE0 sets the first three constraint flags, so Constrained Baseline at level 30 reads
    // "avc1.42E01E".
    const int constraints = probe.VideoProfile == "Constrained Baseline" ? 0xE0 : 0;
    // H.264 levels are ten times their name; an unknown one is taken as 4.0.
    const int level = probe.VideoLevel > 0 ? static_cast<int>(probe.VideoLevel) : 40;
    return "avc1." + hex2(profile) + hex2(constraints) + hex2(level);
  }
  if (codec == "hevc") {
    const bool main10 = probe.VideoProfile.find("10") != std::string::npos;
    // HEVC levels are thirty times their name, so the fallback 120 is level 4.0. Main 10 then
    // gives "hvc1.2.4.L120.B0".
    const int level = probe.VideoLevel > 0 ? static_cast<int>(probe.VideoLevel) : 120;
    return std::string(main10 ? "hvc1.2.4" : "hvc1.1.6") + ".L" + std::to_string(level) + ".B0";
  }
  // The depth is read from the pixel format: "yuv420p10le" contains "10" and gives the 10-bit
  // string. The level in the string is fixed, not taken from the file.
  if (codec == "vp9")
    return probe.PixelFormat.find("10") != std::string::npos ? "vp09.02.10.10" : "vp09.00.10.08";
  if (codec == "av1")
    return probe.PixelFormat.find("10") != std::string::npos ? "av01.0.08M.10" : "av01.0.08M.08";
  if (codec == "vp8") return "vp8";
  if (codec == "mpeg4") return "mp4v.20.9";
  return "";
}

// Empty for a codec without a known string. AAC gets the Low Complexity string whatever its
// profile, as only the codec's name is passed in.
std::string AudioCodecString(std::string_view codec) {
  if (codec == "aac") return "mp4a.40.2";
  if (codec == "mp3") return "mp4a.69";
  if (codec == "ac3") return "ac-3";
  if (codec == "eac3") return "ec-3";
  if (codec == "opus") return "opus";
  if (codec == "vorbis") return "vorbis";
  if (codec == "flac") return "flac";
  if (codec == "dts") return "dtsc";
  if (codec == "truehd") return "mlpa";
  return "";
}

// Hours appear only from one hour up: 65000 gives "1:05" and 3733000 gives "1:02:13". Parts of a
// second are dropped, and a negative time counts as 0.
std::string ClockOf(std::int64_t ms) {
  const std::int64_t total = std::max<std::int64_t>(ms, 0) / 1000;
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return buf;
}

// The form SplitKeyframes reads back: 0, 2000 and 4004 become "0 2000 4004", and an empty list
// becomes empty text.
std::string JoinKeyframes(const std::vector<std::int64_t>& ms) {
  std::string text;
  for (const std::int64_t t : ms) {
    if (!text.empty()) text += ' ';
    text += std::to_string(t);
  }
  return text;
}

std::vector<std::int64_t> SplitKeyframes(std::string_view text) {
  std::vector<std::int64_t> ms;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::int64_t value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    // Stops at the first thing that is no number, or at one too large, and returns the times read
    // so far. from_chars skips no spaces itself, so they are passed over after each number.
    if (ec != std::errc{}) break;
    ms.push_back(value);
    p = next;
    while (p < end && *p == ' ') ++p;
  }
  return ms;
}

}  // namespace media
