// library records: the library's own tables beside the described ones (which they never change).
//   FilmSubtitle   a subtitle file and the video it belongs to (both by path, as the scan met
//                  them), with the language its name states ("" when none)
//   IgnoredFile    a path that no scan imports again until a person lets it back in
//   FilmState      per matched metadata item: the match a person picked (pinned: no scan changes
//                  it), whether the scan's own match asks for a person's look (weak), and whether
//                  another item of the same TMDB id stands for the film in listings (second)
//   FilmDetail     what TMDB's details of a film add to its search result, by TMDB id: runtime
//                  (minutes), director, backdrop path
//   FilmGenre      the film's genres, by TMDB id, in TMDB's order
//   FilmCast       the first cast members, by TMDB id, in billing order
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record/record.h"

namespace library {

struct FilmSubtitle {
  std::int64_t ID = 0;
  std::string VideoFile;
  std::string File;
  std::string Language;
};

struct IgnoredFile {
  std::int64_t ID = 0;
  std::string File;
  std::string Title;    // the film's title when it was ignored, for the list
  std::int64_t At = 0;  // Unix seconds
};

struct FilmState {
  std::int64_t MetadataItemID = 0;
  bool Pinned = false;
  bool Weak = false;
  bool Second = false;
};

struct FilmDetail {
  std::int64_t TMDBID = 0;
  std::int64_t Runtime = 0;
  std::string Director;
  std::string BackdropPath;
};

struct FilmGenre {
  std::int64_t ID = 0;
  std::int64_t TMDBID = 0;
  std::string Genre;
};

struct FilmCast {
  std::int64_t ID = 0;
  std::int64_t TMDBID = 0;
  std::string Name;
  std::string Character;
};

}  // namespace library

namespace record {

template <>
struct Table<library::FilmSubtitle> {
  using R = library::FilmSubtitle;
  static constexpr std::string_view kRecord = "FilmSubtitle";
  static constexpr std::string_view kName = "film_subtitles";
  static constexpr auto kColumns = std::tuple{
      Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
      Col("video_file", "VideoFile", &R::VideoFile).Index("idx_film_subtitles_video_file"),
      Col("file", "File", &R::File).Unique("uni_film_subtitles_file"),
      Col("language", "Language", &R::Language)};
};

template <>
struct Table<library::IgnoredFile> {
  using R = library::IgnoredFile;
  static constexpr std::string_view kRecord = "IgnoredFile";
  static constexpr std::string_view kName = "ignored_files";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("file", "File", &R::File).Unique("uni_ignored_files_file"),
                 Col("title", "Title", &R::Title), Col("at", "At", &R::At)};
};

template <>
struct Table<library::FilmState> {
  using R = library::FilmState;
  static constexpr std::string_view kRecord = "FilmState";
  static constexpr std::string_view kName = "film_states";
  static constexpr auto kColumns =
      std::tuple{Col("metadata_item_id", "MetadataItemID", &R::MetadataItemID, kPrimaryKey),
                 Col("pinned", "Pinned", &R::Pinned), Col("weak", "Weak", &R::Weak),
                 Col("second", "Second", &R::Second).Index("idx_film_states_second")};
};

template <>
struct Table<library::FilmDetail> {
  using R = library::FilmDetail;
  static constexpr std::string_view kRecord = "FilmDetail";
  static constexpr std::string_view kName = "film_details";
  static constexpr auto kColumns =
      std::tuple{Col("tmdb_id", "TMDBID", &R::TMDBID, kPrimaryKey),
                 Col("runtime", "Runtime", &R::Runtime), Col("director", "Director", &R::Director),
                 Col("backdrop_path", "BackdropPath", &R::BackdropPath)};
};

template <>
struct Table<library::FilmGenre> {
  using R = library::FilmGenre;
  static constexpr std::string_view kRecord = "FilmGenre";
  static constexpr std::string_view kName = "film_genres";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("tmdb_id", "TMDBID", &R::TMDBID).Index("idx_film_genres_tmdb_id"),
                 Col("genre", "Genre", &R::Genre).Index("idx_film_genres_genre")};
};

template <>
struct Table<library::FilmCast> {
  using R = library::FilmCast;
  static constexpr std::string_view kRecord = "FilmCast";
  static constexpr std::string_view kName = "film_cast";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("tmdb_id", "TMDBID", &R::TMDBID).Index("idx_film_cast_tmdb_id"),
                 Col("name", "Name", &R::Name), Col("character", "Character", &R::Character)};
};

}  // namespace record
