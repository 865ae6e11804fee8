// film_versions: the files of one film and what TMDB's details say of it. A film is the group of
// metadata items matched to one TMDB id (an unmatched item is a film of its own); each item's
// file is a version, except that the files of one folder whose names differ only by a part tag
// ("CD1", "CD2", see media_kinds.h) are the parts of one version. Versions come largest first:
// playable ones (a file still there, of a type a browser plays) before the others, then by
// resolution (the probe's, else the name's), then by size.
// Threads: stateless functions over the Db; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace library {

struct FilmPart {
  std::int64_t metadataID = 0;
  std::string file;  // as stored
  std::string fileName;
  std::int64_t size = 0;
  int number = 0;  // the part tag's number, 0 for a file in one part
};

struct FilmVersion {
  std::vector<FilmPart> parts;                 // in part order
  std::int64_t height = 0;                     // 0 when unknown
  std::int64_t size = 0;                       // of all the parts
  std::string container;                       // "MKV"
  bool present = false;                        // every part is a regular file still
  bool playable = false;                       // present, and of a type a browser plays
  std::vector<std::string> subtitleLanguages;  // of the first part's subtitles, "" for unknown
};

struct FilmExtras {
  std::vector<std::string> genres;
  std::int64_t runtime = 0;  // minutes
  std::string director;
  struct Actor {
    std::string name;
    std::string character;
  };
  std::vector<Actor> cast;
  std::string backdropPath;
};

// The part held by metadata item `item` among `versions` (a version's file or one part of
// one); the first part of the first version (the one played by default) for 0; nullptr when
// there is none.
const FilmPart* FindPart(const std::vector<FilmVersion>& versions, std::int64_t item);

// The TMDB id in a GUID "tmdb://603"; 0 for any other.
std::int64_t TMDBIDOf(std::string_view guid);

// The versions of the film whose GUID is `guid` (every item with it), or of item `metadataID`
// alone when the GUID is empty.
Result<std::vector<FilmVersion>> VersionsOf(db::Db& db, const std::string& guid,
                                            std::int64_t metadataID);
// Nothing when TMDB's details were never stored for the film.
Result<FilmExtras> ExtrasOf(db::Db& db, std::int64_t tmdbID);

}  // namespace library
