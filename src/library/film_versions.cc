/*
 * Works out which files make up a film, groups them into versions of one or more parts, checks
 * them on disk and puts the version to play by default first. VersionsOf leads: versionKey names
 * the group of each row, versionOf sums up a group, and the sort comes last. FindPart relies on
 * that order when it is given no item. TMDBIDOf reads from a guid the kind of id that ExtrasOf
 * needs for the film's details, genres and cast.
 */
#include "library/film_versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "library/film_files.h"
#include "library/media_kinds.h"
#include "library/walk.h"
#include "platform/decimal.h"

namespace library {
namespace {

// One file of a film as the versions query reads it.
struct VersionRow {
  // Rows of one query can belong to different items, since items may share a guid; this says which
  // one a file came from.
  std::int64_t metadataID = 0;
  std::string file;
  std::int64_t size = 0;
  std::int64_t height = 0;
  std::string container;
};

struct SubtitleRow {
  std::string videoFile;
  std::string language;
};

struct DetailRow {
  std::int64_t runtime = 0;
  std::string director;
  std::string backdropPath;
};

// Serves both genres and cast; the genre query selects '' as character to fill the second column.
struct NameRow {
  std::string name;
  std::string character;
};

}  // namespace
}  // namespace library

namespace record {

template <>
struct Table<library::VersionRow> {
  using R = library::VersionRow;
  static constexpr std::string_view kName = "";  // a view: read, never stored
  static constexpr auto kColumns =
      std::tuple{Col("metadata_id", "MetadataID", &R::metadataID), Col("file", "File", &R::file),
                 Col("size", "Size", &R::size), Col("height", "Height", &R::height),
                 Col("container", "Container", &R::container)};
};

template <>
struct Table<library::SubtitleRow> {
  using R = library::SubtitleRow;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("video_file", "VideoFile", &R::videoFile),
                                              Col("language", "Language", &R::language)};
};

template <>
struct Table<library::DetailRow> {
  using R = library::DetailRow;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("runtime", "Runtime", &R::runtime), Col("director", "Director", &R::director),
                 Col("backdrop_path", "BackdropPath", &R::backdropPath)};
};

template <>
struct Table<library::NameRow> {
  using R = library::NameRow;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("name", "Name", &R::name), Col("character", "Character", &R::character)};
};

}  // namespace record

namespace library {
namespace {

// stat follows symbolic links, so a link to a file counts. A folder, a missing path or one that
// cannot be reached does not.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/films/Heat/a.mkv" gives "/films/Heat"; a path without a slash gives "".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The parts of one version share a folder and their names less the part tag.
std::pair<std::string, std::string> versionKey(const VersionRow& row, int& number) {
  const std::string name = baseName(row.file);
  // Two files in "/films/Heat" whose names both leave the rest "Heat.mkv" share the key
  // {"/films/Heat", "Heat.mkv"} and become one version, told apart by `number`.
  if (const auto part = PartOfName(name)) {
    number = part->number;
    return {folderOf(row.file), part->rest};
  }
  // The full path as key keeps a file without a part tag from joining another file's group.
  number = 0;
  return {row.file, ""};  // a file of its own
}

// The containers that current browsers play themselves (until the file is probed).
bool browserPlays(std::string_view name) {
  const std::string type = VideoTypeOf(name);
  return type == "video/mp4" || type == "video/webm" || type == "video/x-matroska";
}

// `parts` must not be empty, as its front is read below; a group in VersionsOf exists only once a
// part was put in it.
FilmVersion versionOf(std::vector<FilmPart> parts, const std::vector<VersionRow>& rows) {
  std::sort(parts.begin(), parts.end(),
            [](const FilmPart& a, const FilmPart& b) { return a.number < b.number; });
  FilmVersion v;
  v.present = true;
  for (const FilmPart& p : parts) {
    v.size += p.size;
    // One missing part makes the whole version absent, and the parts after it are no longer looked
    // up on disk. Their sizes still count, as these come from the database.
    v.present = v.present && isRegularFile(p.file);
  }
  // Height and container come from the item of the lowest-numbered part. If that item has several
  // rows, the last one read stays.
  for (const VersionRow& row : rows) {
    if (row.metadataID == parts.front().metadataID) {
      v.height = row.height;
      v.container = row.container;
    }
  }
  // Only the first part's name decides the type, but every part must be there. This has to come
  // before `parts` is moved away.
  v.playable = v.present && browserPlays(parts.front().fileName);
  v.parts = std::move(parts);
  return v;
}

}  // namespace

// Item 0 asks for the default: the first part of the first version. The pointer leads into
// `versions` and is good only while that vector lives unchanged. An unknown item gives nullptr.
const FilmPart* FindPart(const std::vector<FilmVersion>& versions, std::int64_t item) {
  if (item == 0) {
    return versions.empty() || versions.front().parts.empty() ? nullptr
                                                              : &versions.front().parts.front();
  }
  for (const FilmVersion& v : versions) {
    for (const FilmPart& p : v.parts) {
      if (p.metadataID == item) return &p;
    }
  }
  return nullptr;
}

std::int64_t TMDBIDOf(std::string_view guid) {
  constexpr std::string_view kPrefix = "tmdb://";
  if (!guid.starts_with(kPrefix)) return 0;
  return decimal::Parse<std::int64_t>(guid.substr(kPrefix.size())).value_or(0);
}

Result<std::vector<FilmVersion>> VersionsOf(db::Db& db, const std::string& guid,
                                            std::int64_t metadataID) {
  const std::string select =
      "SELECT m.id AS metadata_id, p.file AS file, p.size AS size, i.height AS height,"
      " i.container AS container FROM metadata_items m"
      " JOIN media_items i ON i.metadata_item_id = m.id"
      " JOIN media_parts p ON p.media_item_id = i.id WHERE m.metadata_type = 1 AND ";
  // Without a guid only the item itself is read; comparing with an empty guid would bring together
  // all films that have none.
  const auto rows =
      guid.empty()
          ? TRY(db::Raw<VersionRow>(db, select + "m.id = ? ORDER BY p.id", {db::Value(metadataID)}))
          : TRY(db::Raw<VersionRow>(db, select + "m.guid = ? ORDER BY p.id", {db::Value(guid)}));

  // The map hands the groups out ordered by key, so versions that tie in the stable sort below
  // keep that order from one call to the next.
  std::map<std::pair<std::string, std::string>, std::vector<FilmPart>> groups;
  for (const VersionRow& row : rows) {
    int number = 0;
    const auto key = versionKey(row, number);
    groups[key].push_back({row.metadataID, row.file, baseName(row.file), row.size, number});
  }
  std::vector<FilmVersion> versions;
  versions.reserve(groups.size());
  for (auto& [key, parts] : groups) versions.push_back(versionOf(std::move(parts), rows));

  // Subtitles are looked up by the first part's file, so this must follow versionOf, which puts
  // the parts in order.
  for (FilmVersion& v : versions) {
    const auto subtitles = TRY(db::Raw<SubtitleRow>(
        db, "SELECT video_file, language FROM film_subtitles WHERE video_file = ? ORDER BY id",
        {db::Value(v.parts.front().file)}));
    for (const SubtitleRow& s : subtitles) v.subtitleLanguages.push_back(s.language);
  }
  // The one played by default first: a playable one, the largest picture, the largest file.
  std::stable_sort(
      versions.begin(), versions.end(), [](const FilmVersion& a, const FilmVersion& b) {
        // A playable version of height 1080 comes before an unplayable one of 2160, because the
        // tuples compare `playable` first. Size counts only between equal heights.
        return std::tuple(a.playable, a.height, a.size) > std::tuple(b.playable, b.height, b.size);
      });
  return versions;
}

Result<FilmExtras> ExtrasOf(db::Db& db, std::int64_t tmdbID) {
  FilmExtras extras;
  if (tmdbID <= 0) return extras;
  const db::Args id = {db::Value(tmdbID)};
  const auto details = TRY(db::Raw<DetailRow>(
      db, "SELECT runtime, director, backdrop_path FROM film_details WHERE tmdb_id = ?", id));
  // A film without a details row keeps the default values here, and its genres and cast are still
  // read.
  if (!details.empty()) {
    extras.runtime = details.front().runtime;
    extras.director = details.front().director;
    extras.backdropPath = details.front().backdropPath;
  }
  for (const NameRow& g : TRY(db::Raw<NameRow>(
           db,
           "SELECT genre AS name, '' AS character FROM film_genres WHERE tmdb_id = ? ORDER BY id",
           id))) {
    extras.genres.push_back(g.name);
  }
  for (NameRow& c : TRY(db::Raw<NameRow>(
           db, "SELECT name, character FROM film_cast WHERE tmdb_id = ? ORDER BY id", id))) {
    extras.cast.push_back({std::move(c.name), std::move(c.character)});
  }
  return extras;
}

}  // namespace library
