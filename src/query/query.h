// query: a typed layer over db::Db for the ten models records.
//
//   auto q = query::Use(db);
//   Result<models::User> u = q.User.WithContext(stop).Where(q.User.ID.Eq(id)).First();
//   Result<std::vector<models::User>> all = q.User.Order(q.User.Email.Desc()).Limit(10).Find();
//
// Use(db) gives a Query with one table object per record (Files, LibrarySection, MediaItem,
// MediaPart, MetadataItem, PathDownload, SectionLocation, Tag, Tagging, User). A table object
// carries one typed column descriptor per column, named like the record's field (q.User.Email);
// each builds conditions (Eq, Neq, Lt, Lte, Gt, Gte, In, NotIn, Between, Like, NotLike, IsNull,
// IsNotNull), orderings (Asc, Desc) and assignments (Value, Null, Add, Sub). Column and table
// names come from the records' descriptors (platform/record/record.h), never written here.
//
// A table object never changes: each builder (WithContext, Where, Not, Or, Order, Limit, Offset,
// Select, Distinct, Group, Having, Attrs, Assign) returns a new object and leaves the one it was
// called on as it was. Readers and writers run what was built so far; their meanings are those
// of the handle's operations in db/db.h. Every write runs in a transaction of its own.
//
// Threads: a table object is a value; copy it freely. It refers to the Db, which must outlive it.
// Statements run from an object made by WithContext(stop) are interrupted once stop is requested
// (the error then has ErrorCode::Cancelled).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.h"
#include "models/models.h"
#include "query/table.h"

namespace query {

// The column descriptors of each table object, named like the record's fields.
struct FilesColumns {
  using R = models::Files;
  Column<&R::ID> ID;
  Column<&R::Name> Name;
  Column<&R::Comment> Comment;
  Column<&R::Path> Path;
};

struct LibrarySectionColumns {
  using R = models::LibrarySection;
  Column<&R::ID> ID;
  Column<&R::Name> Name;
  Column<&R::SectionType> SectionType;
  Column<&R::Language> Language;
  Column<&R::UUID> UUID;
  Column<&R::CreatedAt> CreatedAt;
  Column<&R::UpdatedAt> UpdatedAt;
};

struct MediaItemColumns {
  using R = models::MediaItem;
  Column<&R::ID> ID;
  Column<&R::MetadataItemID> MetadataItemID;
  Column<&R::Duration> Duration;
  Column<&R::Bitrate> Bitrate;
  Column<&R::Width> Width;
  Column<&R::Height> Height;
  Column<&R::AspectRatio> AspectRatio;
  Column<&R::AudioCodec> AudioCodec;
  Column<&R::VideoCodec> VideoCodec;
  Column<&R::Container> Container;
  Column<&R::CreatedAt> CreatedAt;
  Column<&R::UpdatedAt> UpdatedAt;
};

struct MediaPartColumns {
  using R = models::MediaPart;
  Column<&R::ID> ID;
  Column<&R::MediaItemID> MediaItemID;
  Column<&R::File> File;
  Column<&R::Duration> Duration;
  Column<&R::Size> Size;
  Column<&R::Indexes> Indexes;
  Column<&R::CreatedAt> CreatedAt;
  Column<&R::UpdatedAt> UpdatedAt;
};

struct MetadataItemColumns {
  using R = models::MetadataItem;
  Column<&R::ID> ID;
  Column<&R::LibrarySectionID> LibrarySectionID;
  Column<&R::ParentID> ParentID;
  Column<&R::MetadataType> MetadataType;
  Column<&R::GUID> GUID;
  Column<&R::Title> Title;
  Column<&R::TitleSort> TitleSort;
  Column<&R::OriginalTitle> OriginalTitle;
  Column<&R::Studio> Studio;
  Column<&R::Rating> Rating;
  Column<&R::ContentRating> ContentRating;
  Column<&R::Tagline> Tagline;
  Column<&R::Summary> Summary;
  Column<&R::Index> Index;
  Column<&R::Duration> Duration;
  Column<&R::ReleaseDate> ReleaseDate;
  Column<&R::CreatedAt> CreatedAt;
  Column<&R::UpdatedAt> UpdatedAt;
  Column<&R::UserThumbURL> UserThumbURL;
};

struct PathDownloadColumns {
  using R = models::PathDownload;
  Column<&R::ID> ID;
  Column<&R::Path> Path;
  Column<&R::PathName> PathName;
};

struct SectionLocationColumns {
  using R = models::SectionLocation;
  Column<&R::ID> ID;
  Column<&R::LibrarySectionID> LibrarySectionID;
  Column<&R::RootPath> RootPath;
  Column<&R::CreatedAt> CreatedAt;
  Column<&R::UpdatedAt> UpdatedAt;
};

struct TagColumns {
  using R = models::Tag;
  Column<&R::ID> ID;
  Column<&R::Tag> Tag;
  Column<&R::TagType> TagType;
};

struct TaggingColumns {
  using R = models::Tagging;
  Column<&R::ID> ID;
  Column<&R::MetadataItemID> MetadataItemID;
  Column<&R::TagID> TagID;
  Column<&R::Index> Index;
};

struct UserColumns {
  using R = models::User;
  Column<&R::ID> ID;
  Column<&R::Username> Username;
  Column<&R::Name> Name;
  Column<&R::Email> Email;
  Column<&R::Password> Password;
};

// The root object: the handle and the ten table objects.
struct Query {
  explicit Query(db::Db& handle)
      : db(&handle),
        Files(handle),
        LibrarySection(handle),
        MediaItem(handle),
        MediaPart(handle),
        MetadataItem(handle),
        PathDownload(handle),
        SectionLocation(handle),
        Tag(handle),
        Tagging(handle),
        User(handle) {}

  db::Db* db;
  TableObject<models::Files, FilesColumns> Files;
  TableObject<models::LibrarySection, LibrarySectionColumns> LibrarySection;
  TableObject<models::MediaItem, MediaItemColumns> MediaItem;
  TableObject<models::MediaPart, MediaPartColumns> MediaPart;
  TableObject<models::MetadataItem, MetadataItemColumns> MetadataItem;
  TableObject<models::PathDownload, PathDownloadColumns> PathDownload;
  TableObject<models::SectionLocation, SectionLocationColumns> SectionLocation;
  TableObject<models::Tag, TagColumns> Tag;
  TableObject<models::Tagging, TaggingColumns> Tagging;
  TableObject<models::User, UserColumns> User;
};

// Binds the layer to the handle; reads nothing. Cheap: call it per request.
inline Query Use(db::Db& db) { return Query(db); }

}  // namespace query
