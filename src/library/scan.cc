#include <cctype>
#include <cstdio>
#include <random>
#include <stop_token>
#include <string>
#include <utility>

#include "db/db.h"
#include "library/clock_text.h"
#include "library/library.h"
#include "library/scan_internal.h"
#include "library/title_clean.h"
#include "library/tmdb.h"
#include "library/walk.h"
#include "models/models.h"
#include "platform/ascii.h"
#include "platform/json/json_codec.h"
#include "platform/log/log.h"

namespace record {

template <>
struct Table<library::ScanSummary> {
  using R = library::ScanSummary;
  static constexpr std::string_view kRecord = "ScanSummary";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Member("Error", &R::Error, kOmitEmpty).Json("error"),
                                              Member("Failed", &R::Failed).Json("failed"),
                                              Member("Imported", &R::Imported).Json("imported"),
                                              Member("Scanned", &R::Scanned).Json("scanned"),
                                              Member("Skipped", &R::Skipped).Json("skipped")};
};

}  // namespace record

namespace library {
namespace {

constexpr std::string_view kSectionName = "Films";
constexpr std::int64_t kMovieSection = 1;  // section and metadata type of films

std::string randomUUID() {
  std::random_device device;
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned char b[16];
  for (unsigned char& c : b) c = static_cast<unsigned char>(byte(device));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// The one "Films" section, made the first time a film is imported.
Result<std::int64_t> filmSection(db::Db& tx) {
  auto found = db::First<models::LibrarySection>(
      tx, "name = ? AND section_type = ?",
      {db::Value(std::string(kSectionName)), db::Value(kMovieSection)});
  if (found) return found->ID;
  if (found.error().code != ErrorCode::NotFound) {
    logging::Std("Failed to read LibrarySection: ", found.error().message);
    return std::move(found).error();
  }
  models::LibrarySection section;
  section.Name = kSectionName;
  section.SectionType = kMovieSection;
  section.Language = "fr";
  section.UUID = randomUUID();
  section.CreatedAt = clockNow();
  section.UpdatedAt = clockNow();
  if (auto created = db::Create(tx, section); !created) {
    logging::Std("Failed to insert LibrarySection: ", created.error().message);
    return std::move(created).error();
  }
  return section.ID;
}

template <class T>
Status insert(db::Db& tx, T& row, std::string_view what) {
  row.CreatedAt = clockNow();
  row.UpdatedAt = clockNow();
  if (auto created = db::Create(tx, row); !created) {
    logging::Std("Failed to insert ", what, ": ", created.error().message);
    return std::move(created).error();
  }
  return {};
}

// Writes the chain of one file; each row links the next by the key the database gave it.
Status insertChain(db::Db& tx, const WalkEntry& file, const MovieInfo& info,
                   const std::string& cleaned) {
  models::MetadataItem meta;
  meta.LibrarySectionID = TRY(filmSection(tx));
  meta.MetadataType = kMovieSection;
  meta.GUID = info.guid;
  meta.Title = info.title.empty() ? cleaned : info.title;
  meta.TitleSort = meta.Title;
  meta.OriginalTitle = info.originalTitle;
  meta.Rating = info.voteAverage;
  meta.Summary = info.overview;
  meta.ReleaseDate = dateClockText(info.releaseDate).value_or("");
  meta.UserThumbURL = info.posterPath;
  TRY(insert(tx, meta, "MetadataItem"));

  models::MediaItem item;
  item.MetadataItemID = meta.ID;
  item.Container = containerOf(file.name);
  TRY(insert(tx, item, "MediaItem"));

  models::MediaPart part;
  part.MediaItemID = item.ID;
  part.File = file.path;
  part.Size = file.size;
  return insert(tx, part, "MediaPart");
}

// One scan: the walk's visitor and the tally of what happened to each file.
class Scan {
 public:
  Scan(db::Db& db, const TMDBClient& tmdb, std::stop_token stop)
      : db_(db), tmdb_(tmdb), stop_(std::move(stop)) {}

  Status visit(const WalkEntry& entry) {
    if (entry.error) {
      logging::Out(*entry.error);
      return Fail(ErrorCode::Internal, *entry.error);
    }
    // File names are anyone's to choose: a line break in one must not split the line.
    logging::Out("dir: ", entry.isDir ? "true" : "false", ": name: ", logging::OneLine(entry.path));
    if (entry.isDir) return {};
    logging::Out(logging::OneLine(entry.name));
    ++summary.Scanned;
    return scanFile(entry);
  }

  ScanSummary summary;

 private:
  Status scanFile(const WalkEntry& file) {
    auto known = db::Count<models::MediaPart>(db_, "file = ?", {db::Value(file.path)});
    if (!known) {
      logging::Std("Failed to read MediaPart: ", known.error().message);
      ++summary.Failed;
      return {};
    }
    if (*known > 0) {  // imported by an earlier scan: no lookup, no rows
      ++summary.Skipped;
      return {};
    }
    return lookUpAndImport(file);
  }

  Status lookUpAndImport(const WalkEntry& file) {
    const std::string cleaned = cleanMovieName(file.name);
    logging::Out(tmdb_.SearchURL(cleaned));
    auto answer = tmdb_.Search(stop_, cleaned);
    // The client has gone: nobody waits for the rest of the scan.
    if (stop_.stop_requested()) return Fail(ErrorCode::Cancelled, "context canceled");
    if (!answer) {
      logging::Std(answer.error().code == ErrorCode::Invalid
                       ? "Erreur lors du décodage de la réponse JSON: "
                       : "Erreur lors de l'appel à l'API TMDB: ",
                   answer.error().message);
      ++summary.Failed;
      return {};
    }
    const MovieInfo& info = answer->first;
    if (!info.printed.empty()) logging::Out(info.printed);
    logging::Std("Lancement api");
    // One transaction per file: a refused row takes the file's earlier rows with it. Another
    // scan of the same folder may have imported the file during the lookup; the transaction
    // holds the write lock, so the check made inside it is the one that counts.
    bool importedMeanwhile = false;
    const Status written = db::InTransaction(db_, [&](db::Db& tx) -> Status {
      const auto known = TRY(db::Count<models::MediaPart>(tx, "file = ?", {db::Value(file.path)}));
      importedMeanwhile = known > 0;
      return importedMeanwhile ? Status{} : insertChain(tx, file, info, cleaned);
    });
    if (!written) {
      ++summary.Failed;
      return {};
    }
    if (importedMeanwhile) {
      ++summary.Skipped;
      return {};
    }
    logging::Out("Film inserted successfully!");
    ++summary.Imported;
    return {};
  }

  db::Db& db_;
  const TMDBClient& tmdb_;
  std::stop_token stop_;
};

void serveScan(db::Db& db, const TMDBClient& tmdb, http::ResponseWriter& w,
               const http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto path = db::First<models::PathDownload>(db, "id = ?", {db::Value(r.Var("id"))});
  if (!path) {
    if (path.error().code == ErrorCode::NotFound) {
      return http::TextError(w, 404, R"({"error": "Path not found"})");
    }
    return http::TextError(w, 500, R"({"error": "Failed to retrieve path"})");
  }
  Scan scan(db, tmdb, r.stop);
  const Status walked =
      walkTree(path->Path, [&scan](const WalkEntry& entry) { return scan.visit(entry); });
  if (!walked) {
    logging::Out(walked.error().message);
    scan.summary.Error = walked.error().message;
  }
  w.Write(json::Encode(scan.summary));
}

}  // namespace

std::string containerOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return ascii::ToUpper(name.substr(dot + 1));
}

http::Handler ScanFolder(db::Db& db, TMDBClient tmdb) {
  return [&db, tmdb = std::move(tmdb)](http::ResponseWriter& w, http::Request& r) {
    serveScan(db, tmdb, w, r);
  };
}

}  // namespace library
