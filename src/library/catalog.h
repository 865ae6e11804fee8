// catalog: the film library as the pages see it. A film is the group of metadata items matched
// to one TMDB id (an unmatched item is a film of its own), each with the media item and media
// part that a scan wrote for its file (its versions, see film_versions.h); its id is the lowest
// metadata item id of the group, and any id of the group names it.
//   ListFilms      one page of films: search over title and original title (letter case and
//                  accents of Latin scripts ignored, see platform/textfold), sorting, the
//                  "unmatched" filter, pages of kPageSize
//   FindFilm       one film with its file (name, size, folder)
//   FilmFile       the film's file (that of the version played by default, or of the version or
//                  part a metadata item of the film holds), when it lies inside a save path and
//                  is still there; ServedFile checks a stored path the same way
//   SearchMatches  TMDB's results for a title typed by the person
//   Rematch        gives a film the data of one of those results (rows updated, poster fetched)
//   RemoveFilm     deletes the film's rows (never its files); a later scan imports them again
//                  unless they were ignored with it (Ignored, Allow: the list of ignored files)
//   RemoveFilmsIn  deletes the rows of every film whose file lies in a folder
//   Review         the films a person should look at: unmatched, or matched weakly, not pinned
//   SavePaths      the save paths, by id
//   Scans          the background scans of save paths (see background_scans.h)
// Threads: every operation may be called from any thread; the catalog's own state is the scan
//   table, which has its lock. The Db, the client and the poster store are safe to share.
// Ownership: made once in main, outliving the server and every handler; it borrows the Db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "library/background_scans.h"
#include "library/film_search.h"
#include "library/film_versions.h"
#include "library/library_changes.h"
#include "library/posters.h"
#include "library/records.h"
#include "library/tmdb.h"
#include "models/models.h"
#include "platform/record/record.h"
#include "platform/result.h"

namespace library {

enum class FilmSort { kRecent, kTitle, kYear, kRating };
enum class FilmResolution { kAny, k4K, k1080, k720, kSD };

struct FilmQuery {
  std::string search;  // "" : every film
  FilmSort sort = FilmSort::kRecent;
  bool unmatchedOnly = false;
  bool reviewOnly = false;                           // unmatched, or matched weakly and not pinned
  std::string genre;                                 // "" : any
  int decade = 0;                                    // 1990 for the nineties; 0 : any
  FilmResolution resolution = FilmResolution::kAny;  // of any of the film's versions
  std::int64_t page = 1;                             // from 1
};

// A film as its card shows it: a view record, read from the catalog's queries by the column
// names of its descriptor (just below); the page turns it into text. A new card column is a
// field here and its Col below, its "AS" name in kCardColumns (catalog.cc), its key in cardData
// (library/film_pages.cc) and its place in templates/films.pages.tmpl.
struct FilmCardRow {
  std::int64_t id = 0;
  std::string title;
  std::string releaseDate;  // as TMDB gives it, "" when unknown
  double rating = 0;        // 0 when unknown
  std::string guid;         // "" while the film is unmatched
  std::string posterPath;   // UserThumbURL, "" when none

  std::string Year() const;  // "" when unknown
  bool Matched() const { return !guid.empty(); }
};

}  // namespace library

namespace record {
template <>
struct Table<library::FilmCardRow> {
  using R = library::FilmCardRow;
  static constexpr std::string_view kName = "";  // a view: read, never stored
  static constexpr auto kColumns = std::tuple{Col("id", "ID", &R::id),
                                              Col("title", "Title", &R::title),
                                              Col("release_date", "ReleaseDate", &R::releaseDate),
                                              Col("rating", "Rating", &R::rating),
                                              Col("guid", "GUID", &R::guid),
                                              Col("user_thumb_url", "PosterPath", &R::posterPath)};
};
}  // namespace record

namespace library {

struct FilmPage {
  std::vector<FilmCardRow> films;
  std::int64_t total = 0;  // films that meet the search and filter
  std::int64_t page = 1;
  bool hasMore = false;
};

// One film with its file: the card's columns and the joined ones, read by name.
struct FilmDetails {
  FilmCardRow card;
  std::string originalTitle;
  std::string overview;
  std::string file;  // as stored: the path the scan met
  std::int64_t size = 0;
  // Not read: derived from the file.
  std::string fileName;  // its last element
  std::string folder;    // the save path's name holding it ("" when none does)
  // Not read either: the film's versions and what TMDB's details and the match state add.
  std::vector<FilmVersion> versions;  // largest playable first; the file above is the first's
  FilmExtras extras;
  bool pinned = false;  // matched by a person
  bool weak = false;    // the scan's match asks for a person's look
};

class Catalog {
 public:
  static constexpr std::int64_t kPageSize = 60;

  Catalog(db::Db& db, TMDBClient tmdb, PosterStore posters, ScanSettings scanSettings = {});
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  Result<FilmPage> ListFilms(const FilmQuery& query) const;
  Result<FilmDetails> FindFilm(std::int64_t id) const;  // NotFound "record not found"
  // The film's file: with `item` 0 the one played by default, else the file of the film's
  // metadata item `item` (one of its versions, or a part of one). NotFound when the film is
  // unknown, `item` is none of its own, or the file fails ServedFile.
  Result<std::filesystem::path> FilmFile(std::int64_t id, std::int64_t item = 0) const;
  // The real path of a file as a media part stores it; NotFound when it lies in no save path
  // (after resolving links), is no longer a regular file, or is the server's own.
  Result<std::filesystem::path> ServedFile(const std::string& stored) const;
  Result<std::vector<MovieInfo>> SearchMatches(std::stop_token stop,
                                               const std::string& title) const;
  // Searches `title` again and applies the result whose TMDB id is `tmdbID`; NotFound when the
  // film is unknown or no result has that id.
  Status Rematch(std::stop_token stop, std::int64_t id, const std::string& title,
                 std::int64_t tmdbID);
  // Removes every version of the film; with `ignore`, their files are also kept out of scans.
  Status RemoveFilm(std::int64_t id, bool ignore = false);
  // Removes the films whose files lie in `folder` (or are it); the number of films removed.
  Result<std::int64_t> RemoveFilmsIn(const std::string& folder);
  Result<std::vector<IgnoredFile>> Ignored() const;
  // Lets ignored file `id` back in: the next scan imports it. NotFound when it is not ignored.
  Status Allow(std::int64_t id);
  // One page of films to review (unmatched first, then weak matches), newest first.
  Result<FilmPage> Review(std::int64_t page) const;
  // The genres of the library's films, in alphabetical order.
  Result<std::vector<std::string>> Genres() const;
  // Every save path, by id: the folders the films lie in and the scans walk.
  Result<std::vector<models::PathDownload>> SavePaths() const;

  BackgroundScans& Scans() { return scans_; }
  const TMDBClient& Tmdb() const { return tmdb_; }
  const ScanSettings& ScanSetup() const { return scanSettings_; }
  const PosterStore& Posters() const { return posters_; }
  const PosterStore& Backdrops() const { return backdrops_; }
  db::Db& DB() const { return db_; }

 private:
  struct Listing {
    std::string from;  // " FROM … WHERE …"
    db::Args args;
    bool searchJoined = false;  // film_search is joined, by the item's id
  };
  Listing listingOf(const FilmQuery& query, const SearchTerms& terms, bool perFilm) const;
  // The films of `listing`, kept until the films change.
  Result<std::int64_t> countFilms(const Listing& listing) const;
  // Brings a library written before the library kept its own tables up to date: the search
  // index, the sort keys of titles, one card per film. Failures are logged; the pages then show
  // what there is.
  void prepare();

  db::Db& db_;
  TMDBClient tmdb_;
  PosterStore posters_;
  PosterStore backdrops_;  // beside the posters, in the size a page's width takes
  ScanSettings scanSettings_;
  // The counts of listings (by their query) and the genres, read again once the films change.
  mutable LibraryKept<std::int64_t> counts_;
  mutable LibraryKept<std::vector<std::string>> genres_;
  BackgroundScans scans_;  // last: its threads use the members above
};

}  // namespace library

namespace record {

template <>
struct Table<library::FilmDetails> {
  using R = library::FilmDetails;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{
      Member("Card", &R::card), Col("original_title", "OriginalTitle", &R::originalTitle),
      Col("summary", "Overview", &R::overview), Col("file", "File", &R::file),
      Col("size", "Size", &R::size)};
};

}  // namespace record
