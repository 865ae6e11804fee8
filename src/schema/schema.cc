/*
 * Expands one template list of record types into the table list that db::Migrate and db::InitDB
 * receive as an argument. Their order in the list is the order of the result, so moving a type
 * moves its table's creation.
 */
#include "schema/schema.h"

#include "debridlink/records.h"
#include "download/download_job.h"
#include "library/records.h"
#include "login/records.h"
#include "media/records.h"
#include "models/models.h"

namespace schema {

const std::vector<db::TableSchema>& Tables() {
  // A function-local static is built on the first call, once even if several threads arrive
  // together, and the returned reference stays valid afterwards.
  static const std::vector<db::TableSchema> tables =
      db::SchemasOf<models::User, models::Files, models::LibrarySection, models::MediaItem,
                    models::MediaPart, models::MetadataItem, models::SectionLocation, models::Tag,
                    models::Tagging, models::PathDownload, debridlink::File, debridlink::Link,
                    debridlink::RSSFeed, debridlink::RSSItem, debridlink::Torrent,
                    debridlink::DebridAccount, download::DownloadJob, login::Session,
                    library::FilmSubtitle, library::IgnoredFile, library::FilmState,
                    library::FilmDetail, library::FilmGenre, library::FilmCast, media::MediaProbe,
                    media::MediaStream, media::WatchPosition>();
  return tables;
}

}  // namespace schema
