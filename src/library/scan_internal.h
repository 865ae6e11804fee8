// scan_internal: the folder scan that both the scan route and the library's background scans
// run, and the pieces of it that tests reach directly. Private to the library unit.
//
// A scan walks the tree (see walk.h) and then handles its entries in walk order. Every entry
// gets its "dir:" line; only films (see media_kinds.h) go further. For each film:
//   - an episode, or a path a person chose to ignore, is skipped with no lookup and no row;
//   - a file whose rows hold a match (a non-empty GUID) is skipped, with no lookup;
//   - any other file is looked up: its name becomes a search title (cleanMovieName for the scan
//     route; MatchQueryOf, with its year and a second search without the year when the first
//     finds nothing, for the library's own scans);
//   - a result found fills the rows (title, original title, overview, rating, release date,
//     GUID "tmdb://<id>", the poster path in UserThumbURL, whose image is fetched into the poster
//     store); an answer with an error status or without a result stores the file as unmatched
//     (GUID empty, title = the search title), counted "failed" or "unmatched";
//   - a file new to the library gets a chain of rows (the one "Films" section, a metadata item,
//     a media item, a media part); a file stored as unmatched before has its metadata item
//     updated instead, so it never gets a second chain;
//   - a lookup that cannot be sent or whose answer cannot be read writes nothing (logged,
//     counted "failed"), so the next scan tries it again.
// Lookups run ahead of the writing, up to `parallel` at once; the rows of consecutive files are
// committed together in one transaction, each file inside a savepoint of its own, so a refused
// row rolls back that file's rows only. Each file's output lines are printed together, in walk
// order, once its rows are committed. Once the films are written, each subtitle file is attached
// to the video of its folder whose name (less extension) it begins with, the longest such name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "library/posters.h"
#include "library/tmdb.h"
#include "platform/result.h"

namespace library {

// What one scan did, answered as JSON. Fields in alphabetical order, so that the encoding
// lists its keys as a map's would be.
struct ScanSummary {
  std::int64_t Episodes = 0;   // series episodes met (counted in Skipped too)
  std::string Error;           // why the walk ended early; left out when it did not
  std::int64_t Failed = 0;     // files whose lookup was refused or failed, or whose rows failed
  std::int64_t Imported = 0;   // files that got their rows with a match
  std::int64_t Scanned = 0;    // video files met by the walk (see media_kinds.h)
  std::int64_t Skipped = 0;    // files matched by an earlier scan, ignored, or episodes
  std::int64_t Subtitles = 0;  // subtitle files attached to their video
  std::int64_t Unmatched = 0;  // files for which the search found nothing
};

struct ScanOptions {
  bool libraryMatching = false;  // MatchQueryOf and the year, instead of cleanMovieName
  // Where a matched film's backdrop is kept; none: backdrops are not fetched.
  const PosterStore* backdrops = nullptr;
  int parallel = 1;      // lookups in flight at once (at least 1)
  std::stop_token stop;  // ends the scan between files
  // Called on the scan's thread after each file (and once before the first), with the tally so
  // far and the file being handled ("" once the scan is over).
  std::function<void(const ScanSummary&, const std::string& current)> progress;
};

// Scans the tree at `root`. A walk error is printed (after the entries before it) and put in
// the summary's Error.
ScanSummary RunScan(db::Db& db, const TMDBClient& tmdb, const PosterStore& posters,
                    const std::string& root, const ScanOptions& options);

// "MKV" for "a.mkv"; "" when the name has no extension.
std::string containerOf(std::string_view name);

// The year of a "YYYY-MM-DD..." release date, "" when there is none.
std::string yearOfDate(std::string_view releaseDate);

// Replaces the metadata of the film whose metadata item is `metadataID` with `info`.
Status applyMatch(db::Db& db, std::int64_t metadataID, const MovieInfo& info);

// Replaces what is stored of the details of film `details.id`.
Status storeDetails(db::Db& db, const MovieDetails& details);

// Sets the match state of metadata item `metadataID` (see records.h, FilmState), and regroups
// the film of its GUID.
Status storeState(db::Db& db, std::int64_t metadataID, bool pinned, bool weak);

// Marks, of the items whose GUID is `guid`, every one but the lowest as a second version (so
// that a listing shows the film once). Nothing for an empty GUID.
Status regroupFilm(db::Db& db, const std::string& guid);

// Whether the first of `results` asks for a person's look: its title (and original title) far from
// `searchTitle`, or another result that scores as well (the same similarity, the same year).
bool IsWeakMatch(std::string_view searchTitle, std::optional<int> year,
                 const std::vector<MovieInfo>& results);

// Fetches the details of `info` (when it has an id) and queues its backdrop for `backdrops`
// (when given); nullopt when the details cannot be had.
std::optional<MovieDetails> FetchDetails(const TMDBClient& tmdb, const PosterStore* backdrops,
                                         const MovieInfo& info, const std::stop_token& stop);

}  // namespace library
