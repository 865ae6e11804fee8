// probe_store: the probes kept in the database, one per file as the library stores its path.
//   FindProbe   the kept probe of a file and its streams; NotFound when the file was never read.
//   SaveProbe   keeps a probe (replacing the file's earlier one and its streams) in one
//               transaction.
//   IsCurrent   whether a kept probe still describes the file on disk (same size and time).
//   ProbeAndKeep reads a file and keeps what it found: the probe, or its failure as Error.
//   Unprobed    the films whose file has no probe yet, or one the file has outgrown.
// Threads: stateless over the Db, which is safe to share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.h"
#include "media/probe.h"
#include "platform/record/record.h"

namespace media {

struct KeptProbe {
  MediaProbe file;
  std::vector<MediaStream> streams;
  std::vector<const MediaStream*> Audio() const;
  std::vector<const MediaStream*> Subtitles() const;
};

Result<KeptProbe> FindProbe(db::Db& db, const std::string& storedFile);
Status SaveProbe(db::Db& db, Probe& probe);
// The size and modification time of the file at `real`; false when it cannot be read.
bool StatFile(const std::filesystem::path& real, std::int64_t& size, std::int64_t& mtime);
bool IsCurrent(const MediaProbe& kept, const std::filesystem::path& real);

// Reads `real` (the file the library stores as `storedFile`) and keeps the result; a file that
// ffprobe cannot read is kept with its Error, so that it is not read again until it changes.
Result<KeptProbe> ProbeAndKeep(db::Db& db, const ProbeTools& tools, const std::string& storedFile,
                               const std::filesystem::path& real, std::stop_token stop);
// Reads and keeps the keyframes of a probed H.264 file (nothing for another picture).
Status KeepKeyframes(db::Db& db, const ProbeTools& tools, KeptProbe& kept,
                     const std::filesystem::path& real, std::stop_token stop);

struct FilmFileRow {
  std::int64_t filmID = 0;  // the metadata item holding the file
  std::string file;
};
// Films' files (every version and part) that have no kept probe, at most `limit`.
Result<std::vector<FilmFileRow>> Unprobed(db::Db& db, std::int64_t limit);
// Gives the library's rows of the file (its media items) the probe's picture size, length and
// codecs, which order a film's versions.
Status ShareWithLibrary(db::Db& db, const KeptProbe& kept);

}  // namespace media

namespace record {
template <>
struct Table<media::FilmFileRow> {
  using R = media::FilmFileRow;
  static constexpr std::string_view kName = "";  // a view: read, never stored
  static constexpr auto kColumns =
      std::tuple{Col("film_id", "FilmID", &R::filmID), Col("file", "File", &R::file)};
};
}  // namespace record
