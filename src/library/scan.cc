#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <string>
#include <utility>

#include "db/db.h"
#include "library/clock_text.h"
#include "library/library.h"
#include "library/scan_internal.h"
#include "library/title_clean.h"
#include "library/walk.h"
#include "models/models.h"
#include "platform/client/client.h"
#include "platform/json/json_codec.h"
#include "platform/log/log.h"

namespace db {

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

}  // namespace db

namespace library {
namespace {

constexpr std::string_view kSectionName = "Films";
constexpr std::int64_t kMovieSection = 1;  // section and metadata type of films

std::string textOf(const json::Node& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

MovieInfo infoOf(const json::Node& result) {
  MovieInfo info;
  info.title = textOf(result, "title");
  info.originalTitle = textOf(result, "original_title");
  info.overview = textOf(result, "overview");
  info.releaseDate = textOf(result, "release_date");
  info.posterPath = textOf(result, "poster_path");
  if (const auto it = result.find("vote_average"); it != result.end() && it->is_number()) {
    info.voteAverage = it->get<double>();
  }
  if (const auto it = result.find("id"); it != result.end() && it->is_number_integer()) {
    info.guid = "tmdb://" + it->dump();
  }
  json::AppendNode(info.printed, nlohmann::json(result));  // members in key order
  return info;
}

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
  Scan(db::Db& db, const config::Settings& settings, std::chrono::milliseconds timeout,
       std::stop_token stop)
      : db_(db), settings_(settings), timeout_(timeout), stop_(std::move(stop)) {}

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
    const std::string url = lookupURL(settings_.tmdbBaseURL, cleaned);
    logging::Out(url);
    auto answer = client::Do(lookupRequest(url), stop_);
    // The client has gone: nobody waits for the rest of the scan.
    if (stop_.stop_requested()) return Fail(ErrorCode::Cancelled, "context canceled");
    if (!answer) {
      logging::Std("Erreur lors de l'appel à l'API TMDB: ", answer.error().message);
      ++summary.Failed;
      return {};
    }
    auto info = readAnswer(answer->body);
    if (!info) {
      logging::Std("Erreur lors du décodage de la réponse JSON: ", info.error().message);
      ++summary.Failed;
      return {};
    }
    if (!info->printed.empty()) logging::Out(info->printed);
    logging::Std("Lancement api");
    // One transaction per file: a refused row takes the file's earlier rows with it.
    const Status written =
        db::InTransaction(db_, [&](db::Db& tx) { return insertChain(tx, file, *info, cleaned); });
    if (!written) {
      ++summary.Failed;
      return {};
    }
    logging::Out("Film inserted successfully!");
    ++summary.Imported;
    return {};
  }

  client::Request lookupRequest(const std::string& url) const {
    client::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/json"},
                       {"Authorization", "Bearer " + settings_.tmdbToken}};
    request.timeout = timeout_;
    return request;
  }

  db::Db& db_;
  const config::Settings& settings_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
};

void serveScan(db::Db& db, const config::Settings& settings, std::chrono::milliseconds timeout,
               http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto path = db::First<models::PathDownload>(db, "id = ?", {db::Value(r.Var("id"))});
  if (!path) {
    if (path.error().code == ErrorCode::NotFound) {
      return http::TextError(w, 404, R"({"error": "Path not found"})");
    }
    return http::TextError(w, 500, R"({"error": "Failed to retrieve path"})");
  }
  Scan scan(db, settings, timeout, r.stop);
  const Status walked =
      walkTree(path->Path, [&scan](const WalkEntry& entry) { return scan.visit(entry); });
  if (!walked) {
    logging::Out(walked.error().message);
    scan.summary.Error = walked.error().message;
  }
  w.Write(json::Encode(scan.summary));
}

}  // namespace

std::string lookupURL(std::string_view baseURL, std::string_view title) {
  std::string url(baseURL);
  url += "/3/search/movie?query=";
  url += http::QueryEscape(title);
  url += "&language=fr";
  return url;
}

Result<MovieInfo> readAnswer(std::string_view body) {
  // Like a stream decoder: the first JSON value counts, whatever follows it is ignored.
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(ErrorCode::Upstream, parsed.error().message);
  const json::Node& answer = *parsed;
  if (!answer.is_object()) {
    return Fail(ErrorCode::Upstream, std::string("json: cannot unmarshal ") + answer.type_name() +
                                         " into value of type object");
  }
  const auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return MovieInfo{};
  const auto first = std::find_if(results->begin(), results->end(),
                                  [](const json::Node& r) { return r.is_object(); });
  if (first == results->end()) return MovieInfo{};
  return infoOf(*first);
}

std::string containerOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

http::Handler ScanFolder(db::Db& db, const config::Settings& settings,
                         std::chrono::milliseconds lookupTimeout) {
  return [&db, &settings, lookupTimeout](http::ResponseWriter& w, http::Request& r) {
    serveScan(db, settings, lookupTimeout, w, r);
  };
}

}  // namespace library
