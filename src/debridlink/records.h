// debridlink records: what the Debrid-Link service holds (files, links, RSS feeds and items,
// torrents) and the linked accounts with their OAuth tokens, with their descriptors.
// CreatedAt/UpdatedAt of these records are kept by the database layer: both set to the local
// time on insert when zero, UpdatedAt again on every save. RSSItem has no primary key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record/record.h"
#include "platform/timefmt/timefmt.h"

namespace debridlink {

// Fields are tied to their columns by hand in Table<debridlink::File> below, so a field added here
// also needs an entry there to be stored.
struct File {
  // A text key without auto-increment, unlike DebridAccount::ID: whoever fills the record supplies
  // it.
  std::string ID;
  std::string Name;
  // 64 bits, since a file of 5 GiB (5368709120 bytes) doesn't fit in 32.
  std::int64_t Size = 0;
  std::string Link;
  std::string ParentID;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
};

// Besides being a stored row, this carries a finished link to the copy job: PrepareCopy reads its
// DownloadLink, Name and Size.
struct Link {
  std::string ID;
  std::string OriginalLink;
  // While this is empty PrepareCopy returns false and no copy is set up.
  std::string DownloadLink;
  std::string Host;
  std::string Status;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
  // Empty on a link read back from the database; PrepareCopy then falls back to the job's own file
  // name.
  std::string Name;       // not stored: the file name, when the service gives one
  // Zero reaches the copy job as an unknown size, which turns off its free-space check and its
  // comparison with the received length.
  std::int64_t Size = 0;  // not stored: the file's size in bytes, when the service gives it
};

struct RSSFeed {
  std::string ID;
  std::string URL;
  // Off by default, so a feed has to be enabled explicitly.
  bool Enabled = false;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
};

// Has no timestamps kept by the database layer, and without a key nothing in its descriptor tells
// two equal items apart.
struct RSSItem {
  std::string Title;
  std::string Link;
  // An ordinary column: it keeps the value it was given and isn't filled in on insert.
  timefmt::Time PubDate;
};

struct Torrent {
  std::string ID;
  std::string Name;
  std::string Status;
  std::int64_t Progress = 0;
  // Set by whoever fills the record, unlike CreatedAt, which the database layer fills when it is
  // zero.
  timefmt::Time Added;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
};

// Linking builds one of these for each grant of tokens and adds it as a new row.
struct DebridAccount {
  // Zero until the account is inserted, when the database numbers it.
  std::uint64_t ID = 0;
  std::string Host;
  std::string Username;
  // Linking leaves this empty, although the column and its JSON key exist.
  std::string Password;
  // False by default; linkedAccount sets it. Nothing in the descriptor limits the table to one
  // active account.
  bool IsActive = false;
  std::string AccessToken;
  std::string RefreshToken;
  // A point in time, not a lifetime: tokens granted at 12:00 for 3600 seconds give 13:00.
  timefmt::Time ExpiresAt;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
};

}  // namespace debridlink

namespace record {

// Specialises the record layer's template, so it has to stand in namespace record. The same
// pattern repeats for each record below.
template <>
struct Table<debridlink::File> {
  using R = debridlink::File;
  static constexpr std::string_view kRecord = "File";
  static constexpr std::string_view kName = "files";
  // Each entry joins a column name, a field name and a member pointer, and Json adds the key used
  // in JSON. The column names must match the database table, so renaming one here also means
  // changing the stored table.
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey).Json("id"),
                 Col("name", "Name", &R::Name).Json("name"),
                 Col("size", "Size", &R::Size).Json("size"),
                 Col("link", "Link", &R::Link).Json("link"),
                 Col("parent_id", "ParentID", &R::ParentID).Json("parent_id"),
                 Col("created_at", "CreatedAt", &R::CreatedAt, kAutoCreateTime).Json("created_at"),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt, kAutoUpdateTime).Json("updated_at")};
};

template <>
struct Table<debridlink::Link> {
  using R = debridlink::Link;
  static constexpr std::string_view kRecord = "Link";
  static constexpr std::string_view kName = "links";
  // JSON keys are mixed here: originalLink and downloadLink are in camel case while created_at and
  // updated_at keep the column's spelling. Name and Size are declared with Member instead of Col,
  // which gives them a JSON key but no column.
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey).Json("id"),
                 Col("original_link", "OriginalLink", &R::OriginalLink).Json("originalLink"),
                 Col("download_link", "DownloadLink", &R::DownloadLink).Json("downloadLink"),
                 Col("host", "Host", &R::Host).Json("host"),
                 Col("status", "Status", &R::Status).Json("status"),
                 Col("created_at", "CreatedAt", &R::CreatedAt, kAutoCreateTime).Json("created_at"),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt, kAutoUpdateTime).Json("updated_at"),
                 Member("Name", &R::Name).Json("name"),
                 Member("Size", &R::Size).Json("size")};
};

template <>
struct Table<debridlink::RSSFeed> {
  using R = debridlink::RSSFeed;
  static constexpr std::string_view kRecord = "RSSFeed";
  static constexpr std::string_view kName = "rss_feeds";
  // The id is text without auto-increment, so a feed needs its own distinct ID before it is saved.
  static constexpr auto kColumns = std::tuple{
      Col("id", "ID", &R::ID, kPrimaryKey).Json("id"), Col("url", "URL", &R::URL).Json("url"),
      Col("enabled", "Enabled", &R::Enabled).Json("enabled"),
      Col("created_at", "CreatedAt", &R::CreatedAt, kAutoCreateTime).Json("created_at"),
      Col("updated_at", "UpdatedAt", &R::UpdatedAt, kAutoUpdateTime).Json("updated_at")};
};

template <>
struct Table<debridlink::RSSItem> {
  using R = debridlink::RSSItem;
  static constexpr std::string_view kRecord = "RSSItem";
  static constexpr std::string_view kName = "rss_items";
  // No entry carries kPrimaryKey, so code that looks a row up by its key can't be used for items.
  // The date is pub_date in the table but pubDate in JSON.
  static constexpr auto kColumns = std::tuple{
      Col("title", "Title", &R::Title).Json("title"), Col("link", "Link", &R::Link).Json("link"),
      Col("pub_date", "PubDate", &R::PubDate).Json("pubDate")};
};

template <>
struct Table<debridlink::Torrent> {
  using R = debridlink::Torrent;
  static constexpr std::string_view kRecord = "Torrent";
  static constexpr std::string_view kName = "torrents";
  // Only created_at and updated_at carry the automatic time flags; added is stored as given.
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey).Json("id"),
                 Col("name", "Name", &R::Name).Json("name"),
                 Col("status", "Status", &R::Status).Json("status"),
                 Col("progress", "Progress", &R::Progress).Json("progress"),
                 Col("added", "Added", &R::Added).Json("added"),
                 Col("created_at", "CreatedAt", &R::CreatedAt, kAutoCreateTime).Json("created_at"),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt, kAutoUpdateTime).Json("updated_at")};
};

template <>
struct Table<debridlink::DebridAccount> {
  using R = debridlink::DebridAccount;
  static constexpr std::string_view kRecord = "DebridAccount";
  static constexpr std::string_view kName = "debrid_accounts";
  // The two flags on id are combined with |, making it a key that the database numbers. The id,
  // both tokens and the three times have no Json name, unlike the host, user name, password and
  // active flag; keep that difference in mind when adding a column. The index on is_active serves
  // lookups of active accounts.
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("host", "Host", &R::Host).Json("host"),
                 Col("username", "Username", &R::Username).Json("username"),
                 Col("password", "Password", &R::Password).Json("password"),
                 Col("is_active", "IsActive", &R::IsActive)
                     .Json("is_active")
                     .Index("idx_debrid_accounts_is_active"),
                 Col("access_token", "AccessToken", &R::AccessToken),
                 Col("refresh_token", "RefreshToken", &R::RefreshToken),
                 Col("expires_at", "ExpiresAt", &R::ExpiresAt),
                 Col("created_at", "CreatedAt", &R::CreatedAt, kAutoCreateTime),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt, kAutoUpdateTime)};
};

}  // namespace record
