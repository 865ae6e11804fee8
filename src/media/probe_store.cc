/*
 * Keeps what ffprobe learnt of a file in two tables, a row for the file and a row for each audio
 * or subtitle stream, tied by the probe's ID. ProbeAndKeep stats the file, runs ProbeFile and
 * hands the result to SaveProbe; FindProbe reads it back in the same shape. KeepKeyframes and
 * ShareWithLibrary work on a probe already kept: the first adds the keyframe times to its row, the
 * second copies its picture and codecs to the library's own items.
 */
#include "media/probe_store.h"

#include <sys/stat.h>

#include <chrono>

#include "platform/timefmt/timefmt.h"
#include "query/query.h"

namespace media {

// The pointers lead into this probe's own streams, so they hold only while it lives and its vector
// is left unchanged.
std::vector<const MediaStream*> KeptProbe::Audio() const {
  std::vector<const MediaStream*> out;
  for (const MediaStream& s : streams) {
    if (s.Kind == "audio") out.push_back(&s);
  }
  return out;
}

std::vector<const MediaStream*> KeptProbe::Subtitles() const {
  std::vector<const MediaStream*> out;
  for (const MediaStream& s : streams) {
    if (s.Kind == "subtitle") out.push_back(&s);
  }
  return out;
}

Result<KeptProbe> FindProbe(db::Db& db, const std::string& storedFile) {
  KeptProbe kept;
  kept.file = TRY(db::First<MediaProbe>(db, "file = ?", {db::Value(storedFile)}));
  // "audio" sorts before "subtitle", so this order gives back the audio-then-subtitles order of a
  // fresh Probe.
  kept.streams = TRY(db::FindWhere<MediaStream>(db, "probe_id = ?", {db::Value(kept.file.ID)},
                                                "kind, kind_order"));
  return kept;
}

Status SaveProbe(db::Db& db, Probe& probe) {
  return db::InTransaction(db, [&probe](db::Db& tx) -> Status {
    // The lookup decides between replacing and adding. NotFound is the normal answer for a new
    // file; another error ends the save.
    auto earlier = db::First<MediaProbe>(tx, "file = ?", {db::Value(probe.file.File)});
    if (earlier) {
      probe.file.ID = earlier->ID;
      // The new reading may have fewer or other streams, so the old rows go rather than being
      // matched one by one.
      TRY(tx.Exec("DELETE FROM media_streams WHERE probe_id = ?", {db::Value(earlier->ID)}));
    } else if (earlier.error().code != ErrorCode::NotFound) {
      return std::move(earlier).error();
    } else {
      probe.file.ID = 0;
    }
    TRY(db::Save(tx, probe.file));
    for (MediaStream& s : probe.streams) {
      // The streams can be linked only now that the saved probe has its ID; zero IDs make them new
      // rows.
      s.ID = 0;
      s.ProbeID = probe.file.ID;
      TRY(db::Create(tx, s));
    }
    return {};
  });
}

bool StatFile(const std::filesystem::path& real, std::int64_t& size, std::int64_t& mtime) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return false;
  size = st.st_size;
  mtime = st.st_mtim.tv_sec;
  return true;
}

bool IsCurrent(const MediaProbe& kept, const std::filesystem::path& real) {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  return StatFile(real, size, mtime) && size == kept.FileSize && mtime == kept.FileMtime;
}

Result<KeptProbe> ProbeAndKeep(db::Db& db, const ProbeTools& tools, const std::string& storedFile,
                               const std::filesystem::path& real, std::stop_token stop) {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  // Taken before ffprobe runs: if the file changes during the reading, the kept size or time no
  // longer matches and IsCurrent answers false.
  if (!StatFile(real, size, mtime)) return Fail(ErrorCode::NotFound, "file not found");
  auto read = ProbeFile(tools, real, stop);
  // A stop or a time limit says nothing about the file: nothing is kept, it is read again later.
  if (!read && read.error().code == ErrorCode::Cancelled) return std::move(read).error();
  Probe probe;
  if (read) {
    probe = std::move(*read);
  } else {
    // A failed reading still gets a row, with its reason and otherwise empty fields.
    probe.file.Error = read.error().message;
  }
  probe.file.File = storedFile;
  probe.file.FileSize = size;
  probe.file.FileMtime = mtime;
  probe.file.ProbedAt = timefmt::FormatDB(timefmt::Time::Now());
  TRY(SaveProbe(db, probe));
  return KeptProbe{std::move(probe.file), std::move(probe.streams)};
}

Status KeepKeyframes(db::Db& db, const ProbeTools& tools, KeptProbe& kept,
                     const std::filesystem::path& real, std::stop_token stop) {
  // Only an H.264 picture is ever copied into a stream: the others need no keyframes, and a
  // Matroska file's are read from the whole file.
  if (kept.file.VideoCodec != "h264" || kept.file.HDR || !kept.file.Keyframes.empty()) return {};
  auto keyframes = ReadKeyframes(tools, real, std::move(stop));
  if (!keyframes) return std::move(keyframes).error();
  kept.file.Keyframes = JoinKeyframes(*keyframes);
  // Writes the one column by ID, leaving the rest of the row and its streams alone.
  TRY(db.Exec("UPDATE media_probes SET keyframes = ? WHERE id = ?",
              {db::Value(kept.file.Keyframes), db::Value(kept.file.ID)}));
  return {};
}

Result<std::vector<FilmFileRow>> Unprobed(db::Db& db, std::int64_t limit) {
  // The LEFT JOIN keeps files without a probe row, so one kept with an Error is not listed again.
  // The limit counts files: a film in two parts can take two places.
  return db::Raw<FilmFileRow>(db,
                              "SELECT m.id AS film_id, p.file AS file FROM metadata_items m"
                              " JOIN media_items i ON i.metadata_item_id = m.id"
                              " JOIN media_parts p ON p.media_item_id = i.id"
                              " LEFT JOIN media_probes q ON q.file = p.file"
                              " WHERE m.metadata_type = 1 AND p.file != '' AND q.id IS NULL"
                              " ORDER BY m.id LIMIT ?",
                              {db::Value(limit)});
}

Status ShareWithLibrary(db::Db& db, const KeptProbe& kept) {
  // A failed probe has zero sizes and no codecs, which would overwrite what the library already
  // has.
  if (!kept.file.Error.empty()) return {};
  const auto q = query::Use(db);
  const std::vector<std::int64_t> items =
      TRY(q.MediaPart.Where(q.MediaPart.File.Eq(kept.file.File)).Pluck(q.MediaPart.MediaItemID));
  if (items.empty()) return {};
  const auto audio = kept.Audio();
  // One file may belong to several items, and all get the same values. The audio codec is that of
  // the first audio stream, or "" for a silent film.
  TRY(q.MediaItem.Where(q.MediaItem.ID.In(items))
          .UpdateColumns(q.MediaItem.Width.Value(kept.file.Width),
                         q.MediaItem.Height.Value(kept.file.Height),
                         q.MediaItem.Duration.Value(kept.file.DurationMs),
                         q.MediaItem.VideoCodec.Value(kept.file.VideoCodec),
                         q.MediaItem.AudioCodec.Value(audio.empty() ? "" : audio.front()->Codec)));
  return {};
}

}  // namespace media
