// The catalog's changes beside its reads: removing films (and ignoring their files), the list of
// ignored files, and the review queue.

#include <ctime>
#include <string>
#include <utility>

#include "library/catalog.h"
#include "library/catalog_internal.h"
#include "library/film_search.h"
#include "library/scan_internal.h"
#include "library/walk.h"
#include "models/models.h"
#include "query/query.h"

namespace library {
namespace {

struct ItemRow {
  std::int64_t id = 0;
};

struct RemovedFile {
  std::string file;
  std::string title;
};

}  // namespace
}  // namespace library

namespace record {

template <>
struct Table<library::ItemRow> {
  using R = library::ItemRow;
  static constexpr std::string_view kName = "";  // a view: read, never stored
  static constexpr auto kColumns = std::tuple{Col("id", "ID", &R::id)};
};

template <>
struct Table<library::RemovedFile> {
  using R = library::RemovedFile;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("file", "File", &R::file), Col("title", "Title", &R::title)};
};

}  // namespace record

namespace library {
namespace {

// Deletes the rows of items `items` (never a file); with `ignore`, their files go on the list
// of ignored files first.
Status removeItems(db::Db& tx, const std::vector<std::int64_t>& items, bool ignore) {
  // Read before the deletes, since the guid goes with the item's row. The regrouping itself waits
  // until every item of the batch is gone, so it works on the versions that remain.
  std::vector<std::string> guids;  // of the films that may keep other versions
  for (const std::int64_t item : items) {
    const db::Args args = {db::Value(item)};
    const auto q = query::Use(tx);
    if (auto meta = q.MetadataItem.Where(q.MetadataItem.ID.Eq(item)).First(); meta) {
      guids.push_back(meta->GUID);
    }
    if (ignore) {
      // Must run while the parts still exist: the join reaches the files through the media_parts
      // and media_items rows deleted just below.
      const auto files = TRY(
          db::Raw<RemovedFile>(tx,
                               "SELECT p.file AS file, m.title AS title FROM media_parts p"
                               " JOIN media_items i ON i.id = p.media_item_id"
                               " JOIN metadata_items m ON m.id = i.metadata_item_id WHERE m.id = ?",
                               args));
      for (const RemovedFile& f : files) {
        // A file already on the list keeps its first title and time, so ignoring it twice is no
        // error.
        TRY(tx.Exec(
            "INSERT INTO ignored_files (file, title, at) VALUES (?, ?, ?)"
            " ON CONFLICT (file) DO NOTHING",
            {db::Value(f.file), db::Value(f.title), db::Value(std::int64_t{std::time(nullptr)})}));
      }
    }
    // Parts go before media_items because the subselect finds them through those rows; in the
    // other order they would stay behind.
    TRY(
        tx.Exec("DELETE FROM media_parts WHERE media_item_id IN"
                " (SELECT id FROM media_items WHERE metadata_item_id = ?)",
                args));
    TRY(tx.Exec("DELETE FROM media_items WHERE metadata_item_id = ?", args));
    TRY(tx.Exec("DELETE FROM taggings WHERE metadata_item_id = ?", args));
    TRY(tx.Exec("DELETE FROM film_states WHERE metadata_item_id = ?", args));
    TRY(tx.Exec("DELETE FROM metadata_items WHERE id = ? AND metadata_type = 1", args));
    TRY(UnindexFilm(tx, item));
  }
  for (const std::string& guid : guids) TRY(regroupFilm(tx, guid));
  return {};
}

}  // namespace

// The self-join lists the item with every film item that shares its guid: if 4 and 9 share one,
// asking for either gives 4, 9. An item with an empty or null guid stands alone; otherwise all
// items without one would count as a single film.
Result<std::vector<std::int64_t>> itemsOfFilm(db::Db& db, std::int64_t id) {
  const auto rows = TRY(db::Raw<ItemRow>(
      db,
      "SELECT x.id AS id FROM metadata_items m JOIN metadata_items x ON x.metadata_type = 1 AND"
      " (x.id = m.id OR (COALESCE(m.guid, '') <> '' AND x.guid = m.guid))"
      " WHERE m.id = ? AND m.metadata_type = 1 ORDER BY x.id",
      {db::Value(id)}));
  // A film item always joins with itself, so no rows means that no film item has this id.
  if (rows.empty()) return Fail(ErrorCode::NotFound, "record not found");
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const ItemRow& r : rows) ids.push_back(r.id);
  return ids;
}

Result<FilmState> stateOf(db::Db& db, std::int64_t id) {
  auto state = db::First<FilmState>(db, "metadata_item_id = ?", {db::Value(id)});
  // Only a missing row becomes the default state; other database errors go to the caller.
  if (!state && state.error().code == ErrorCode::NotFound) return FilmState{id, false, false};
  return state;
}

// Widens the id to all versions of the film, so naming one version's item removes them all. The
// lookup and the deletes share one transaction.
Status Catalog::RemoveFilm(std::int64_t id, bool ignore) {
  return db::InTransaction(
      db_, [&](db::Db& tx) -> Status { return removeItems(tx, TRY(itemsOfFilm(tx, id)), ignore); });
}

Result<std::int64_t> Catalog::RemoveFilmsIn(const std::string& folder) {
  const std::string root = cleanFilePath(folder);
  // A file's path as the scan stored it begins with the save path as stored; LIKE's wild cards
  // in a folder's name are escaped.
  std::string pattern;
  for (char c : root) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  // The slash before the wild card keeps siblings out: "/media/my_films" becomes
  // "/media/my\_films/%", which does not match "/media/my_films2/a.mkv". The root already ends in
  // a slash and takes only "%".
  pattern += root == "/" ? "%" : "/%";
  std::int64_t removed = 0;
  TRY(db::InTransaction(db_, [&](db::Db& tx) -> Status {
    // DISTINCT lists an item once even when several of its parts lie in the folder. One matching
    // part is enough for the whole item to be removed.
    const auto rows = TRY(db::Raw<ItemRow>(
        tx,
        "SELECT DISTINCT m.id AS id FROM media_parts p JOIN media_items i ON i.id = p.media_item_id"
        " JOIN metadata_items m ON m.id = i.metadata_item_id"
        " WHERE m.metadata_type = 1 AND (p.file = ? OR p.file LIKE ? ESCAPE '\\')",
        {db::Value(root), db::Value(pattern)}));
    std::vector<std::int64_t> items;
    items.reserve(rows.size());
    for (const ItemRow& r : rows) items.push_back(r.id);
    TRY(removeItems(tx, items, false));
    // Counts metadata items, so two versions of one film count as two.
    removed = static_cast<std::int64_t>(items.size());
    return {};
  }));
  return removed;
}

Result<std::vector<IgnoredFile>> Catalog::Ignored() const {
  return db::FindAll<IgnoredFile>(db_, "file");
}

Status Catalog::Allow(std::int64_t id) {
  const std::int64_t removed =
      TRY(db_.Exec("DELETE FROM ignored_files WHERE id = ?", {db::Value(id)}));
  // Exec gives the number of rows deleted; none means that the id was not on the list.
  if (removed == 0) return Fail(ErrorCode::NotFound, "record not found");
  return {};
}

}  // namespace library
