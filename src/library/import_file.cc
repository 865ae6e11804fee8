#include "library/import_file.h"

#include "library/scan_internal.h"
#include "library/walk.h"

namespace library {
namespace {

// The film (metadata item) whose part is the file `path`, if any.
Result<std::optional<std::int64_t>> filmOfFile(db::Db& db, const std::string& path) {
  db::Statement st =
      TRY(db.Prepare("SELECT i.metadata_item_id FROM media_parts p"
                     " JOIN media_items i ON i.id = p.media_item_id"
                     " WHERE p.file = ? ORDER BY p.id LIMIT 1"));
  TRY(st.Bind(1, db::Value(path)));
  if (!TRY(st.Step()) || st.IsNull(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st.Int64(0));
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
