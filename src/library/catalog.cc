#include "library/catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "library/catalog_internal.h"
#include "library/film_search.h"
#include "library/matching.h"
#include "library/scan_internal.h"
#include "library/server_state.h"
#include "library/walk.h"
#include "models/models.h"
#include "platform/log/log.h"
#include "platform/textfold/textfold.h"
#include "query/query.h"

namespace library {
namespace {

// The last page whose first row, and the page after it that a page links to, can be counted in
// 64 bits: "?page=9223372036854775807" would otherwise overflow the offset. No library comes near
// it, and a page past the last film is empty all the same.
constexpr std::int64_t kLastPage = std::numeric_limits<std::int64_t>::max() / Catalog::kPageSize;

// A filter kept by one film in kMostFilms or more is met by most: it is checked film by film.
constexpr std::int64_t kMostFilms = 8;

// The columns of a card, named as FilmCardRow's descriptor reads them.
constexpr std::string_view kCardColumns =
    "m.id AS id, m.title AS title, m.release_date AS release_date, m.rating AS rating,"
    " m.guid AS guid, m.user_thumb_url AS user_thumb_url";

struct TitleRow {
  std::int64_t id = 0;
  std::string title;
  std::string titleSort;
};

struct GenreRow {
  std::string genre;
};

}  // namespace
}  // namespace library

namespace record {

template <>
struct Table<library::TitleRow> {
  using R = library::TitleRow;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::id), Col("title", "Title", &R::title),
                 Col("title_sort", "TitleSort", &R::titleSort)};
};

template <>
struct Table<library::GenreRow> {
  using R = library::GenreRow;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("genre", "Genre", &R::genre)};
};

}  // namespace record

namespace library {
namespace {

// With a search joined, the newest films come first in the index's own order, so that the first
// page reads only as many matches as it shows.
std::string_view orderOf(FilmSort sort, bool searchJoined) {
  switch (sort) {
    case FilmSort::kTitle:  // the sort key folds the title and sets its article aside
      return "m.title_sort, m.id";
    case FilmSort::kYear:
      return "m.release_date DESC, m.id DESC";
    case FilmSort::kRating:
      return "m.rating DESC, m.id DESC";
    case FilmSort::kRecent:
      break;
  }
  return searchJoined ? "film_search.rowid DESC" : "m.id DESC";
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : "";
}

bool inside(const std::string& file, const std::string& root) {
  if (root.empty() || file.size() <= root.size()) return false;
  return file.compare(0, root.size(), root) == 0 && (root == "/" || file[root.size()] == '/');
}

std::pair<int, int> heightsOf(FilmResolution resolution) {
  switch (resolution) {
    case FilmResolution::k4K:
      return {2000, 100000};
    case FilmResolution::k1080:
      return {1000, 1999};
    case FilmResolution::k720:
      return {700, 999};
    case FilmResolution::kSD:
      return {1, 699};
    case FilmResolution::kAny:
      break;
  }
  return {0, 100000};
}

ScanSettings withBackdrops(ScanSettings settings, const PosterStore& backdrops) {
  settings.backdrops = &backdrops;
  return settings;
}

}  // namespace

std::string FilmCardRow::Year() const { return yearOfDate(releaseDate); }

Catalog::Catalog(db::Db& db, TMDBClient tmdb, PosterStore posters, ScanSettings scanSettings)
    : db_(db),
      tmdb_(std::move(tmdb)),
      posters_(std::move(posters)),
      backdrops_(posters_.Dir() / "backdrops", "w780"),
      scanSettings_(withBackdrops(scanSettings, backdrops_)),
      scans_(db_, tmdb_, posters_, scanSettings_) {
  prepare();
}

void Catalog::prepare() {
  const auto logged = [](const char* what, const Status& done) {
    if (!done) logging::StdLine(std::string(what) + ": " + done.error().message);
  };
  logged("Failed to create the search index", EnsureSearchIndex(db_));
  // Without it the counts of the pages are read afresh at each visit.
  logged("Failed to count the library's changes", InstallLibraryChanges(db_));
  // A matched item without its state was written before states were kept: it gets one, and
  // the films are grouped once.
  logged("Failed to group the films", db::InTransaction(db_, [](db::Db& tx) -> Status {
           const std::int64_t added = TRY(tx.Exec(
               "INSERT INTO film_states (metadata_item_id, pinned, weak, second)"
               " SELECT id, 0, 0, 0 FROM metadata_items WHERE metadata_type = 1 AND guid <> ''"
               " AND id NOT IN (SELECT metadata_item_id FROM film_states)"));
           if (added == 0) return {};
           TRY(tx.Exec(
               "UPDATE film_states SET second = (metadata_item_id <> (SELECT MIN(g.id) FROM"
               " metadata_items g JOIN metadata_items m ON g.guid = m.guid AND g.metadata_type = 1"
               " WHERE m.id = film_states.metadata_item_id))"));
           return {};
         }));
  logged("Failed to sort the titles", db::InTransaction(db_, [](db::Db& tx) -> Status {
           for (const auto& item : TRY(db::Raw<TitleRow>(
                    tx, "SELECT id, title, title_sort FROM metadata_items WHERE metadata_type = 1",
                    {}))) {
             const std::string key = TitleSortKey(item.title);
             if (key == item.titleSort) continue;
             TRY(tx.Exec("UPDATE metadata_items SET title_sort = ? WHERE id = ?",
                         {db::Value(key), db::Value(item.id)}));
           }
           return {};
         }));
  logged("Failed to fill the search index", SyncSearchIndex(db_));
}

// The FROM and WHERE clauses of a listing and their arguments. A filter on what a film's versions
// hold looks at every item of its TMDB id, not only the one that stands for it. Each filter has
// two forms that keep the same films: as a set built once (quick when it keeps few films, which
// the page then reads by its order), or as a condition checked on each film in the page's order
// (quick when most films meet it: the page stops at its last card).
Catalog::Listing Catalog::listingOf(const FilmQuery& query, const SearchTerms& terms,
                                    bool perFilm) const {
  Listing listing;
  listing.searchJoined = !terms.match.empty();
  db::Args& args = listing.args;
  std::string& from = listing.from;
  from = " FROM metadata_items m";
  if (listing.searchJoined) from += " JOIN film_search ON film_search.rowid = m.id";
  // One card per film: the first item of those matched to one TMDB id stands for them all.
  from += " WHERE m.metadata_type = 1 AND " + std::string(kFirstOfFilm);
  if (listing.searchJoined) {
    from += " AND film_search MATCH ?";
    args.emplace_back(terms.match);
  }
  from += terms.where;
  args.insert(args.end(), terms.args.begin(), terms.args.end());
  if (query.unmatchedOnly) from += " AND COALESCE(m.guid, '') = ''";
  if (query.reviewOnly) {
    from +=
        " AND (COALESCE(m.guid, '') = '' OR EXISTS (SELECT 1 FROM film_states s"
        " WHERE s.metadata_item_id = m.id AND s.weak = 1 AND s.pinned = 0))";
  }
  if (!query.genre.empty()) {
    from += perFilm
                ? " AND EXISTS (SELECT 1 FROM film_genres g WHERE m.guid LIKE 'tmdb://%'"
                  " AND g.tmdb_id = CAST(substr(m.guid, 8) AS INTEGER)"
                  " AND m.guid = 'tmdb://' || g.tmdb_id AND g.genre = ?)"
                : " AND m.guid IN (SELECT 'tmdb://' || tmdb_id FROM film_genres WHERE genre = ?)";
    args.emplace_back(query.genre);
  }
  if (query.decade > 0) {
    // Release dates are stored as clock text, "1999-03-31 00:00:00 +0000 UTC": they sort as text.
    // Per film, "+" keeps the engine from walking the dates' index instead of the page's order.
    from += perFilm ? " AND +m.release_date >= ? AND +m.release_date < ?"
                    : " AND m.release_date >= ? AND m.release_date < ?";
    args.emplace_back(std::to_string(query.decade));
    args.emplace_back(std::to_string(query.decade + 10));
  }
  if (query.resolution != FilmResolution::kAny) {
    const auto [low, high] = heightsOf(query.resolution);
    if (perFilm) {
      from +=
          " AND (EXISTS (SELECT 1 FROM media_items i WHERE i.metadata_item_id = m.id"
          " AND i.height BETWEEN ? AND ?) OR (COALESCE(m.guid, '') <> '' AND EXISTS (SELECT 1"
          " FROM metadata_items v JOIN media_items i ON i.metadata_item_id = v.id"
          " WHERE v.guid = m.guid AND i.height BETWEEN ? AND ?)))";
    } else {
      const std::string items =
          "SELECT v.id FROM metadata_items v JOIN media_items i ON i.metadata_item_id = v.id"
          " WHERE i.height BETWEEN ? AND ?";
      from += " AND (m.id IN (" + items +
              ") OR (COALESCE(m.guid, '') <> '' AND m.guid IN"
              " (SELECT v.guid FROM metadata_items v JOIN media_items i ON i.metadata_item_id ="
              " v.id WHERE i.height BETWEEN ? AND ?)))";
    }
    for (int k = 0; k < 2; ++k) {
      args.emplace_back(std::int64_t{low});
      args.emplace_back(std::int64_t{high});
    }
  }
  return listing;
}

Result<std::vector<std::string>> Catalog::Genres() const {
  auto genres = genres_.Get(db_, "", [](db::Db& d) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    for (const auto& row :
         TRY(db::Raw<GenreRow>(d, "SELECT DISTINCT genre FROM film_genres ORDER BY genre", {}))) {
      names.push_back(row.genre);
    }
    return names;
  });
  if (!genres) return std::move(genres).error();
  return **genres;
}

Result<std::vector<models::PathDownload>> Catalog::SavePaths() const {
  const auto q = query::Use(db_);
  return q.PathDownload.Order(q.PathDownload.ID.Asc()).Find();
}

Result<std::int64_t> Catalog::countFilms(const Listing& listing) const {
  const std::string sql = "SELECT COUNT(*) AS count" + listing.from;
  auto count = counts_.Get(db_, KeyOf(sql, listing.args),
                           [&](db::Db& d) { return db::CountOf(d, sql, listing.args); });
  if (!count) return std::move(count).error();
  return **count;
}

Result<FilmPage> Catalog::ListFilms(const FilmQuery& query) const {
  FilmPage page;
  page.page = std::clamp<std::int64_t>(query.page, 1, kLastPage);
  const SearchTerms terms = TRY(SearchCondition(db_, query.search));
  // The count costs a pass over every film the listing keeps, the page only the rows it shows:
  // the count is kept until the films change, since every visit and every page asks for it.
  const Listing counted = listingOf(query, terms, false);
  page.total = TRY(countFilms(counted));
  // A filter that most films meet is checked per film in the page's order; so is every filter
  // of a search, whose index gives the films in that order.
  bool perFilm = counted.searchJoined;
  const bool filtered =
      !query.genre.empty() || query.decade > 0 || query.resolution != FilmResolution::kAny;
  if (filtered && !perFilm) {
    const std::int64_t all = TRY(countFilms(listingOf(FilmQuery{}, SearchTerms{}, false)));
    perFilm = page.total * kMostFilms >= all;
  }
  Listing shown = perFilm ? listingOf(query, terms, true) : counted;

  // One row more than a page tells whether another page follows.
  const std::string select = "SELECT " + std::string(kCardColumns) + shown.from + " ORDER BY " +
                             std::string(orderOf(query.sort, shown.searchJoined)) +
                             " LIMIT ? OFFSET ?";
  shown.args.emplace_back(kPageSize + 1);
  shown.args.emplace_back((page.page - 1) * kPageSize);
  page.films = TRY(db::Raw<FilmCardRow>(db_, select, shown.args));
  if (static_cast<std::int64_t>(page.films.size()) > kPageSize) {
    page.films.pop_back();
    page.hasMore = true;
  }
  return page;
}

Result<FilmPage> Catalog::Review(std::int64_t page) const {
  FilmQuery query;
  query.reviewOnly = true;
  query.page = page;
  return ListFilms(query);
}

Result<FilmDetails> Catalog::FindFilm(std::int64_t id) const {
  auto rows = TRY(db::Raw<FilmDetails>(
      db_,
      "SELECT " + std::string(kCardColumns) +
          ", m.original_title AS original_title, m.summary AS summary, p.file AS file,"
          " p.size AS size FROM metadata_items m"
          " LEFT JOIN media_items i ON i.metadata_item_id = m.id"
          " LEFT JOIN media_parts p ON p.media_item_id = i.id"
          " WHERE m.id = ? AND m.metadata_type = 1 ORDER BY i.id, p.id LIMIT 1",
      {db::Value(id)}));
  if (rows.empty()) return Fail(ErrorCode::NotFound, "record not found");
  FilmDetails film = std::move(rows.front());
  film.versions = TRY(VersionsOf(db_, film.card.guid, id));
  // The film's file is the one played by default.
  if (!film.versions.empty()) {
    film.file = film.versions.front().parts.front().file;
    film.size = film.versions.front().parts.front().size;
  }
  film.extras = TRY(ExtrasOf(db_, TMDBIDOf(film.card.guid)));
  const auto state = TRY(stateOf(db_, id));
  film.pinned = state.Pinned;
  film.weak = state.Weak;
  film.fileName = film.file.empty() ? "" : baseName(film.file);
  const auto paths = TRY(SavePaths());
  for (const auto& path : paths) {
    const std::string root = cleanFilePath(path.Path);
    if (film.file == root || inside(cleanFilePath(film.file), root)) {
      film.folder = path.PathName.empty() ? path.Path : path.PathName;
      break;
    }
  }
  return film;
}

Result<std::filesystem::path> Catalog::FilmFile(std::int64_t id, std::int64_t item) const {
  const FilmDetails film = TRY(FindFilm(id));
  if (item == 0) return ServedFile(film.file);
  const FilmPart* part = FindPart(film.versions, item);
  if (part == nullptr) return Fail(ErrorCode::NotFound, "file not found");
  return ServedFile(part->file);
}

Result<std::filesystem::path> Catalog::ServedFile(const std::string& stored) const {
  const Error gone = Fail(ErrorCode::NotFound, "file not found");
  if (stored.empty()) return gone;
  const std::string real = realPath(stored);
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return gone;
  // The database and the data folder are never served, whichever row names them.
  if (ServerState(db_.Path()).Holds(real)) return gone;
  // Only what a save path holds is served, wherever a link in between leads.
  const auto paths = TRY(SavePaths());
  for (const auto& path : paths) {
    const std::string root = realPath(path.Path);
    if (real == root || inside(real, root)) return std::filesystem::path(real);
  }
  return gone;
}

Result<std::vector<MovieInfo>> Catalog::SearchMatches(std::stop_token stop,
                                                      const std::string& title) const {
  const SearchAnswer answer = TRY(tmdb_.Search(std::move(stop), title));
  if (answer.Refused()) {
    return Fail(ErrorCode::Upstream, "TMDB answered " + std::to_string(answer.status));
  }
  return answer.results;
}

Status Catalog::Rematch(std::stop_token stop, std::int64_t id, const std::string& title,
                        std::int64_t tmdbID) {
  TRY(FindFilm(id));
  const std::vector<MovieInfo> results = TRY(SearchMatches(stop, title));
  const auto chosen = std::find_if(results.begin(), results.end(),
                                   [&](const MovieInfo& m) { return m.id == tmdbID; });
  if (chosen == results.end()) return Fail(ErrorCode::NotFound, "no such result");
  const std::optional<MovieDetails> details = FetchDetails(tmdb_, &backdrops_, *chosen, stop);
  // Every version moves with the film; a person's choice is pinned, and reviewed.
  TRY(db::InTransaction(db_, [&](db::Db& tx) -> Status {
    const std::vector<std::int64_t> items = TRY(itemsOfFilm(tx, id));
    for (const std::int64_t item : items) {
      TRY(applyMatch(tx, item, *chosen));
      TRY(storeState(tx, item, true, false));
    }
    if (details) TRY(storeDetails(tx, *details));
    for (const std::int64_t item : items) TRY(IndexFilm(tx, item));
    return {};
  }));
  // Without its poster the film shows the placeholder; the match stands.
  (void)posters_.Fetch(std::move(stop), tmdb_, chosen->posterPath);
  return {};
}

}  // namespace library
