// models: the records of the application's own tables (users, the media library, save paths) and
// their descriptors. Records are plain values; the descriptors beside them are the only place that
// names their tables, columns and JSON keys (see platform/record/record.h).
//
// The library records keep CreatedAt/UpdatedAt as plain text that their writer fills: they are not
// maintained by the database layer. `Files` shares the table name "files" with debridlink::File;
// the migration creates that table from debridlink::File, so Files's Comment and Path name columns
// that exist nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record/record.h"
#include "platform/result.h"

namespace models {

struct User {
  std::uint64_t ID = 0;
  std::string Username;  // declared size 255 (not enforced)
  std::string Name;      // declared size 100 (not enforced)
  std::string Email;
  std::string Password;  // bcrypt hash
  // "admin" or "member"; empty (rows made before roles) counts as admin. Initialised, so that
  // the lists of users written out field by field need not name it.
  std::string Role = {};
};

struct Files {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Comment;
  std::string Path;
};

struct LibrarySection {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t SectionType = 0;
  std::string Language;
  std::string UUID;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct MediaItem {
  std::int64_t ID = 0;
  std::int64_t MetadataItemID = 0;
  std::int64_t Duration = 0;
  std::int64_t Bitrate = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double AspectRatio = 0;
  std::string AudioCodec;
  std::string VideoCodec;
  std::string Container;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct MediaPart {
  std::int64_t ID = 0;
  std::int64_t MediaItemID = 0;
  std::string File;
  std::int64_t Duration = 0;
  std::int64_t Size = 0;
  std::string Indexes;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct MetadataItem {
  std::int64_t ID = 0;
  std::int64_t LibrarySectionID = 0;
  std::int64_t ParentID = 0;
  std::int64_t MetadataType = 0;
  std::string GUID;
  std::string Title;
  std::string TitleSort;
  std::string OriginalTitle;
  std::string Studio;
  double Rating = 0;
  std::string ContentRating;
  std::string Tagline;
  std::string Summary;
  std::int64_t Index = 0;
  std::int64_t Duration = 0;
  std::string ReleaseDate;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string UserThumbURL;
};

struct SectionLocation {
  std::int64_t ID = 0;
  std::int64_t LibrarySectionID = 0;
  std::string RootPath;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct Tag {
  std::int64_t ID = 0;
  std::string Tag;
  std::int64_t TagType = 0;
};

struct Tagging {
  std::int64_t ID = 0;
  std::int64_t MetadataItemID = 0;
  std::int64_t TagID = 0;
  std::int64_t Index = 0;
};

struct PathDownload {
  std::int64_t ID = 0;
  std::string Path;
  std::string PathName;
};

// The largest id a client may give a row it creates: 2^53 - 1, the largest integer that every
// JSON reader (JavaScript's among them) holds exactly. Ids are never reused, so a row given the
// engine's largest id (2^63 - 1) would leave none for any later row; below this bound the table
// keeps room for every row after it.
inline constexpr std::int64_t kMaxGivenID = (std::int64_t{1} << 53) - 1;

// Whether `id`, as a client gave it for a row it creates, may be that row's id: 0 (none given:
// the database assigns the next one) or 1 to kMaxGivenID. Else the reason, for the log.
template <class Int>
Status CheckGivenID(Int id) {
  if (id == 0 || (id > 0 && static_cast<std::uint64_t>(id) <= std::uint64_t{kMaxGivenID})) {
    return {};
  }
  return Fail(ErrorCode::Invalid, "id " + std::to_string(id) + " is out of range (1 to " +
                                      std::to_string(kMaxGivenID) + ")");
}

}  // namespace models

namespace record {

inline constexpr unsigned kAutoKey = kPrimaryKey | kAutoIncrement;

template <>
struct Table<models::User> {
  using R = models::User;
  static constexpr std::string_view kRecord = "User";
  static constexpr std::string_view kName = "users";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey).Json("id"),
                 Col("username", "Username", &R::Username).Json("username"),
                 Col("name", "Name", &R::Name).Json("name"),
                 Col("email", "Email", &R::Email).Json("email").Unique("uni_users_email"),
                 Col("password", "Password", &R::Password).Json("password"),
                 Col("role", "Role", &R::Role).Json("role")};
};

template <>
struct Table<models::Files> {
  using R = models::Files;
  static constexpr std::string_view kRecord = "Files";
  static constexpr std::string_view kName = "files";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey), Col("name", "Name", &R::Name),
                 Col("comment", "Comment", &R::Comment), Col("path", "Path", &R::Path)};
};

template <>
struct Table<models::LibrarySection> {
  using R = models::LibrarySection;
  static constexpr std::string_view kRecord = "LibrarySection";
  static constexpr std::string_view kName = "library_sections";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey),
                 Col("name", "Name", &R::Name).Index("idx_library_sections_name"),
                 Col("section_type", "SectionType", &R::SectionType),
                 Col("language", "Language", &R::Language),
                 Col("uuid", "UUID", &R::UUID),
                 Col("created_at", "CreatedAt", &R::CreatedAt),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt)};
};

template <>
struct Table<models::MediaItem> {
  using R = models::MediaItem;
  static constexpr std::string_view kRecord = "MediaItem";
  static constexpr std::string_view kName = "media_items";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey),
                 Col("metadata_item_id", "MetadataItemID", &R::MetadataItemID)
                     .Index("idx_media_items_metadata_item_id"),
                 Col("duration", "Duration", &R::Duration),
                 Col("bitrate", "Bitrate", &R::Bitrate),
                 Col("width", "Width", &R::Width),
                 Col("height", "Height", &R::Height),
                 Col("aspect_ratio", "AspectRatio", &R::AspectRatio),
                 Col("audio_codec", "AudioCodec", &R::AudioCodec),
                 Col("video_codec", "VideoCodec", &R::VideoCodec),
                 Col("container", "Container", &R::Container),
                 Col("created_at", "CreatedAt", &R::CreatedAt),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt)};
};

template <>
struct Table<models::MediaPart> {
  using R = models::MediaPart;
  static constexpr std::string_view kRecord = "MediaPart";
  static constexpr std::string_view kName = "media_parts";
  static constexpr auto kColumns = std::tuple{
      Col("id", "ID", &R::ID, kAutoKey),
      Col("media_item_id", "MediaItemID", &R::MediaItemID).Index("idx_media_parts_media_item_id"),
      Col("file", "File", &R::File).Index("idx_media_parts_file"),
      Col("duration", "Duration", &R::Duration),
      Col("size", "Size", &R::Size),
      Col("indexes", "Indexes", &R::Indexes),
      Col("created_at", "CreatedAt", &R::CreatedAt),
      Col("updated_at", "UpdatedAt", &R::UpdatedAt)};
};

template <>
struct Table<models::MetadataItem> {
  using R = models::MetadataItem;
  static constexpr std::string_view kRecord = "MetadataItem";
  static constexpr std::string_view kName = "metadata_items";
  static constexpr auto kColumns = std::tuple{
      Col("id", "ID", &R::ID, kAutoKey),
      Col("library_section_id", "LibrarySectionID", &R::LibrarySectionID),
      Col("parent_id", "ParentID", &R::ParentID),
      Col("metadata_type", "MetadataType", &R::MetadataType),
      Col("guid", "GUID", &R::GUID).Index("idx_metadata_items_guid"),
      Col("title", "Title", &R::Title),
      Col("title_sort", "TitleSort", &R::TitleSort).Index("idx_metadata_items_title_sort"),
      Col("original_title", "OriginalTitle", &R::OriginalTitle),
      Col("studio", "Studio", &R::Studio),
      Col("rating", "Rating", &R::Rating).Index("idx_metadata_items_rating"),
      Col("content_rating", "ContentRating", &R::ContentRating),
      Col("tagline", "Tagline", &R::Tagline),
      Col("summary", "Summary", &R::Summary),
      Col("index", "Index", &R::Index),
      Col("duration", "Duration", &R::Duration),
      Col("release_date", "ReleaseDate", &R::ReleaseDate).Index("idx_metadata_items_release_date"),
      Col("created_at", "CreatedAt", &R::CreatedAt),
      Col("updated_at", "UpdatedAt", &R::UpdatedAt),
      Col("user_thumb_url", "UserThumbURL", &R::UserThumbURL)};
};

template <>
struct Table<models::SectionLocation> {
  using R = models::SectionLocation;
  static constexpr std::string_view kRecord = "SectionLocation";
  static constexpr std::string_view kName = "section_locations";
  static constexpr auto kColumns = std::tuple{
      Col("id", "ID", &R::ID, kAutoKey),
      Col("library_section_id", "LibrarySectionID", &R::LibrarySectionID),
      Col("root_path", "RootPath", &R::RootPath), Col("created_at", "CreatedAt", &R::CreatedAt),
      Col("updated_at", "UpdatedAt", &R::UpdatedAt)};
};

template <>
struct Table<models::Tag> {
  using R = models::Tag;
  static constexpr std::string_view kRecord = "Tag";
  static constexpr std::string_view kName = "tags";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey), Col("tag", "Tag", &R::Tag),
                 Col("tag_type", "TagType", &R::TagType)};
};

template <>
struct Table<models::Tagging> {
  using R = models::Tagging;
  static constexpr std::string_view kRecord = "Tagging";
  static constexpr std::string_view kName = "taggings";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey),
                 Col("metadata_item_id", "MetadataItemID", &R::MetadataItemID),
                 Col("tag_id", "TagID", &R::TagID), Col("index", "Index", &R::Index)};
};

template <>
struct Table<models::PathDownload> {
  using R = models::PathDownload;
  static constexpr std::string_view kRecord = "PathDownload";
  static constexpr std::string_view kName = "path_downloads";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kAutoKey), Col("path", "Path", &R::Path),
                 Col("path_name", "PathName", &R::PathName)};
};

}  // namespace record
