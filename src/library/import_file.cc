#include "library/import_file.h"

#include "library/scan_internal.h"
#include "library/walk.h"

namespace library {
namespace {

// The film of a media part, read by column name.
struct PartFilm {
  bool hasFilm = false;
  std::int64_t filmID = 0;
};

}  // namespace
}  // namespace library

namespace record {
template <>
struct Table<library::PartFilm> {
  using R = library::PartFilm;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("has_film", "HasFilm", &R::hasFilm), Col("film_id", "FilmID", &R::filmID)};
};
}  // namespace record

namespace library {
namespace {

// The film (metadata item) whose part is the file `path`, if any.
Result<std::optional<std::int64_t>> filmOfFile(db::Db& db, const std::string& path) {
  const auto rows = TRY(db::Raw<PartFilm>(
      db,
      "SELECT i.metadata_item_id IS NOT NULL AS has_film, i.metadata_item_id AS film_id"
      " FROM media_parts p JOIN media_items i ON i.id = p.media_item_id"
      " WHERE p.file = ? ORDER BY p.id LIMIT 1",
      {db::Value(path)}));
  if (rows.empty() || !rows.front().hasFilm) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rows.front().filmID);
}

}  // namespace

Result<std::optional<std::int64_t>> ImportFile(Catalog& catalog, const std::string& path,
                                               std::stop_token stop) {
  const std::string file = cleanFilePath(path);
  ScanOptions options;
  options.libraryMatching = true;
  options.stop = stop;
  const ScanSummary summary =
      RunScan(catalog.DB(), catalog.Tmdb(), catalog.Posters(), file, options);
  if (stop.stop_requested()) return Fail(ErrorCode::Cancelled, "context canceled");
  if (!summary.Error.empty()) return Fail(ErrorCode::Internal, summary.Error);
  auto film = TRY(filmOfFile(catalog.DB(), file));
  // A file the scan looked at but could not record is a failure; one it leaves out is no film.
  if (!film && summary.Failed > 0) {
    return Fail(ErrorCode::Upstream, "la recherche du film n'a pas pu être faite");
  }
  return film;
}

}  // namespace library
