// media records: what the probe learnt of a film's file, and where each person stopped watching.
//   MediaProbe     one per file (its path as the library stores it): the container, duration and
//                  video stream, the file's size and modification time when it was read (a
//                  changed file is read again), and the video keyframes' times once read. Error
//                  is the probe's failure ("" when it read the file).
//   MediaStream    the audio and subtitle streams of a probed file, in file order.
//   WatchPosition  a person's place in a film: one row per (user, film), keyed "user:film".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/record/record.h"

namespace media {

struct MediaProbe {
  std::int64_t ID = 0;
  std::string File;
  std::int64_t FileSize = 0;
  std::int64_t FileMtime = 0;  // seconds since the epoch
  std::string Error;
  std::string Container;  // ffprobe's format name: "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"
  std::int64_t DurationMs = 0;
  std::string VideoCodec;  // "" when the file has no video stream
  std::string VideoProfile;
  std::int64_t VideoLevel = 0;
  std::string PixelFormat;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool HDR = false;
  // The video keyframes' presentation times in milliseconds, ascending, space-separated; ""
  // until read. A copied video stream can only be cut there.
  std::string Keyframes;
  std::string ProbedAt;
};

struct MediaStream {
  std::int64_t ID = 0;
  std::int64_t ProbeID = 0;
  std::string Kind;        // "audio" or "subtitle"
  std::int64_t Index = 0;  // the stream's index in the file
  std::int64_t Order = 0;  // its rank among the streams of its kind (ffmpeg's "a:N", "s:N")
  std::string Codec;       // "aac", "ac3", "subrip", "hdmv_pgs_subtitle" ...
  std::int64_t Channels = 0;
  std::string Language;  // as tagged ("fre", "fra", "en"); "" when untagged
  std::string Title;
  bool Default = false;
  bool Forced = false;
  bool Picture = false;  // a subtitle drawn as pictures (PGS, VobSub, DVB): not shown as text
};

struct WatchPosition {
  std::int64_t ID = 0;
  std::string Key;  // "<user id>:<film id>"
  std::int64_t UserID = 0;
  std::int64_t FilmID = 0;
  std::int64_t PositionMs = 0;
  std::int64_t DurationMs = 0;
  bool Seen = false;
  std::int64_t UpdatedAt = 0;  // seconds since the epoch
};

}  // namespace media

namespace record {

template <>
struct Table<media::MediaProbe> {
  using R = media::MediaProbe;
  static constexpr std::string_view kRecord = "MediaProbe";
  static constexpr std::string_view kName = "media_probes";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("file", "File", &R::File).Unique("uq_media_probes_file"),
                 Col("file_size", "FileSize", &R::FileSize),
                 Col("file_mtime", "FileMtime", &R::FileMtime),
                 Col("error", "Error", &R::Error),
                 Col("container", "Container", &R::Container),
                 Col("duration_ms", "DurationMs", &R::DurationMs),
                 Col("video_codec", "VideoCodec", &R::VideoCodec),
                 Col("video_profile", "VideoProfile", &R::VideoProfile),
                 Col("video_level", "VideoLevel", &R::VideoLevel),
                 Col("pixel_format", "PixelFormat", &R::PixelFormat),
                 Col("width", "Width", &R::Width),
                 Col("height", "Height", &R::Height),
                 Col("hdr", "HDR", &R::HDR),
                 Col("keyframes", "Keyframes", &R::Keyframes),
                 Col("probed_at", "ProbedAt", &R::ProbedAt)};
};

template <>
struct Table<media::MediaStream> {
  using R = media::MediaStream;
  static constexpr std::string_view kRecord = "MediaStream";
  static constexpr std::string_view kName = "media_streams";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("probe_id", "ProbeID", &R::ProbeID).Index("idx_media_streams_probe_id"),
                 Col("kind", "Kind", &R::Kind),
                 Col("stream_index", "Index", &R::Index),
                 Col("kind_order", "Order", &R::Order),
                 Col("codec", "Codec", &R::Codec),
                 Col("channels", "Channels", &R::Channels),
                 Col("language", "Language", &R::Language),
                 Col("title", "Title", &R::Title),
                 Col("is_default", "Default", &R::Default),
                 Col("forced", "Forced", &R::Forced),
                 Col("picture", "Picture", &R::Picture)};
};

template <>
struct Table<media::WatchPosition> {
  using R = media::WatchPosition;
  static constexpr std::string_view kRecord = "WatchPosition";
  static constexpr std::string_view kName = "watch_positions";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("user_film", "Key", &R::Key).Unique("uq_watch_positions_user_film"),
                 Col("user_id", "UserID", &R::UserID).Index("idx_watch_positions_user_id"),
                 Col("film_id", "FilmID", &R::FilmID),
                 Col("position_ms", "PositionMs", &R::PositionMs),
                 Col("duration_ms", "DurationMs", &R::DurationMs),
                 Col("seen", "Seen", &R::Seen),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt)};
};

}  // namespace record
