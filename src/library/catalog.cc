#include "library/catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "library/scan_internal.h"
#include "library/walk.h"
#include "models/models.h"
#include "platform/textfold/textfold.h"

namespace library {
namespace {

// The last page whose first row, and the page after it that a page links to, can be counted in
// 64 bits: "?page=9223372036854775807" would otherwise overflow the offset. No library comes near
// it, and a page past the last film is empty all the same.
constexpr std::int64_t kLastPage = std::numeric_limits<std::int64_t>::max() / Catalog::kPageSize;

// The columns of a card, named as FilmCardRow's descriptor reads them.
constexpr std::string_view kCardColumns =
    "m.id AS id, m.title AS title, m.release_date AS release_date, m.rating AS rating,"
    " m.guid AS guid, m.user_thumb_url AS user_thumb_url";

// A card of a search's page, with the count of every film the search finds.
struct ListedCard {
  FilmCardRow card;
  std::int64_t total = 0;
};

struct FilmTotal {
  std::int64_t total = 0;
};

}  // namespace
}  // namespace library

namespace record {

template <>
struct Table<library::ListedCard> {
  using R = library::ListedCard;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("Card", &R::card), Col("total", "Total", &R::total)};
};

template <>
struct Table<library::FilmTotal> {
  using R = library::FilmTotal;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("total", "Total", &R::total)};
};

}  // namespace record

namespace library {
namespace {

std::string_view orderOf(FilmSort sort) {
  switch (sort) {
    case FilmSort::kTitle:
      return "m.title_sort COLLATE NOCASE, m.id";
    case FilmSort::kYear:
      return "m.release_date DESC, m.id DESC";
    case FilmSort::kRating:
      return "m.rating DESC, m.id DESC";
    case FilmSort::kRecent:
      break;
  }
  return "m.id DESC";
}

// The WHERE clause of a listing and its arguments.
std::string filterOf(const FilmQuery& query, db::Args& args) {
  std::string where = " WHERE m.metadata_type = 1";
  if (!query.search.empty()) {
    // Letter case and accents ignored on both sides; a term is found within one title.
    where += " AND instr(fold_search(m.title, m.original_title), ?) > 0";
    args.emplace_back(textfold::ForSearch(query.search));
  }
  if (query.unmatchedOnly) where += " AND COALESCE(m.guid, '') = ''";
  return where;
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : "";
}

bool inside(const std::string& file, const std::string& root) {
  if (root.empty() || file.size() <= root.size()) return false;
  return file.compare(0, root.size(), root) == 0 && (root == "/" || file[root.size()] == '/');
}

}  // namespace

std::string FilmCardRow::Year() const { return yearOfDate(releaseDate); }

Catalog::Catalog(db::Db& db, TMDBClient tmdb, PosterStore posters, ScanSettings scanSettings)
    : db_(db),
      tmdb_(std::move(tmdb)),
      posters_(std::move(posters)),
      scanSettings_(scanSettings),
      scans_(db_, tmdb_, posters_, scanSettings_) {}

Result<std::int64_t> Catalog::countFilms(const std::string& where, const db::Args& args) const {
  const auto rows =
      TRY(db::Raw<FilmTotal>(db_, "SELECT COUNT(*) AS total FROM metadata_items m" + where, args));
  return rows.empty() ? 0 : rows.front().total;
}

Result<FilmPage> Catalog::ListFilms(const FilmQuery& query) const {
  FilmPage page;
  page.page = std::clamp<std::int64_t>(query.page, 1, kLastPage);
  db::Args args;
  const std::string where = filterOf(query, args);
  // A search folds every title it reads: its count comes with its page, from the same pass
  // (a listing without one counts apart, which costs nothing beside its page read by index).
  const bool searching = !query.search.empty();
  if (!searching) page.total = TRY(countFilms(where, args));
  const db::Args filterArgs = args;

  // One row more than a page tells whether another page follows.
  const std::string select = "SELECT " + std::string(kCardColumns) +
                             (searching ? ", COUNT(*) OVER () AS total" : "") +
                             " FROM metadata_items m" + where + " ORDER BY " +
                             std::string(orderOf(query.sort)) + " LIMIT ? OFFSET ?";
  args.emplace_back(kPageSize + 1);
  args.emplace_back((page.page - 1) * kPageSize);
  const auto rows = TRY(db::Raw<ListedCard>(db_, select, args));
  if (searching && !rows.empty()) page.total = rows.front().total;
  for (const ListedCard& row : rows) page.films.push_back(row.card);
  // A page past the last match carries no count.
  if (searching && page.films.empty() && page.page > 1) {
    page.total = TRY(countFilms(where, filterArgs));
  }
  if (static_cast<std::int64_t>(page.films.size()) > kPageSize) {
    page.films.pop_back();
    page.hasMore = true;
  }
  return page;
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
  film.fileName = film.file.empty() ? "" : baseName(film.file);
  const auto paths = TRY(db::FindAll<models::PathDownload>(db_, "id"));
  for (const auto& path : paths) {
    const std::string root = cleanFilePath(path.Path);
    if (film.file == root || inside(cleanFilePath(film.file), root)) {
      film.folder = path.PathName.empty() ? path.Path : path.PathName;
      break;
    }
  }
  return film;
}

Result<std::filesystem::path> Catalog::FilmFile(std::int64_t id) const {
  const FilmDetails film = TRY(FindFilm(id));
  const Error gone = Fail(ErrorCode::NotFound, "file not found");
  if (film.file.empty()) return gone;
  const std::string real = realPath(film.file);
  struct stat st {};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return gone;
  // Only what a save path holds is served, wherever a link in between leads.
  const auto paths = TRY(db::FindAll<models::PathDownload>(db_, "id"));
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
  TRY(applyMatch(db_, id, *chosen));
  // Without its poster the film shows the placeholder; the match stands.
  (void)posters_.Fetch(std::move(stop), tmdb_, chosen->posterPath);
  return {};
}

Status Catalog::RemoveFilm(std::int64_t id) {
  return db::InTransaction(db_, [id](db::Db& tx) -> Status {
    const db::Args args = {db::Value(id)};
    TRY(
        tx.Exec("DELETE FROM media_parts WHERE media_item_id IN"
                " (SELECT id FROM media_items WHERE metadata_item_id = ?)",
                args));
    TRY(tx.Exec("DELETE FROM media_items WHERE metadata_item_id = ?", args));
    TRY(tx.Exec("DELETE FROM taggings WHERE metadata_item_id = ?", args));
    const std::int64_t removed =
        TRY(tx.Exec("DELETE FROM metadata_items WHERE id = ? AND metadata_type = 1", args));
    if (removed == 0) return Fail(ErrorCode::NotFound, "record not found");
    return {};
  });
}

}  // namespace library
