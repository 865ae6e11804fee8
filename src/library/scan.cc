// "/api/scan/{id}": one save path scanned inside the request, answered with its summary.

#include <string>
#include <utility>

#include "db/db.h"
#include "download/save_paths.h"
#include "library/library.h"
#include "library/scan_internal.h"
#include "models/models.h"
#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/json/json_codec.h"
#include "query/query.h"

namespace record {

// Two HTTP handlers act on the save path whose id is in the request. The scan handler reads the
// path's row, runs the scan to its end and encodes the summary through the column table declared
// here. The delete handler can first remove the films found under the path, then passes the same
// request to the download module's handler. Both hold the database and the catalog by reference,
// so these must outlive the handlers.
template <>
struct Table<library::ScanSummary> {
  using R = library::ScanSummary;
  static constexpr std::string_view kRecord = "ScanSummary";
  static constexpr std::string_view kName = "";
  // A scan that stops partway still reports its counts, with the reason beside them in "error".
  static constexpr auto kColumns = std::tuple{Member("Episodes", &R::Episodes).Json("episodes"),
                                              Member("Error", &R::Error, kOmitEmpty).Json("error"),
                                              Member("Failed", &R::Failed).Json("failed"),
                                              Member("Imported", &R::Imported).Json("imported"),
                                              Member("Scanned", &R::Scanned).Json("scanned"),
                                              Member("Skipped", &R::Skipped).Json("skipped"),
                                              Member("Subtitles", &R::Subtitles).Json("subtitles"),
                                              Member("Unmatched", &R::Unmatched).Json("unmatched")};
};

}  // namespace record

namespace library {
namespace {

void serveScan(db::Db& db, const Catalog& catalog, http::ResponseWriter& w,
               const http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  // The id text goes to the database unparsed, compared as the engine compares it with a number.
  const auto q = query::Use(db);
  auto path = q.PathDownload.Where(q.PathDownload.ID.any().Eq(db::Value(r.Var("id")))).First();
  if (!path) {
    return http::AnswerFailure(
        w, path.error(),
        {R"({"error": "Path not found"})", R"({"error": "Failed to retrieve path"})", ""});
  }
  ScanOptions options;
  // RunScan raises a value below 1 to 1, so 0 still runs one lookup at a time.
  options.parallel = catalog.ScanSetup().parallel;
  options.backdrops = catalog.ScanSetup().backdrops;
  // After a stop, files already gathered are still committed, but subtitles are not attached.
  options.stop = r.stop;  // the client has gone: nobody waits for the rest of the scan
  const ScanSummary summary = RunScan(db, catalog.Tmdb(), catalog.Posters(), path->Path, options);
  w.Write(json::Encode(summary));
}

}  // namespace

http::Handler ScanFolder(db::Db& db, Catalog& catalog) {
  return
      [&db, &catalog](http::ResponseWriter& w, http::Request& r) { serveScan(db, catalog, w, r); };
}

http::Handler DeleteSavePathWithFilms(db::Db& db, Catalog& catalog) {
  // The save-path handler is built once, with the route, and reused by each request.
  return [&db, &catalog, deletePath = download::DeleteSavePath(db)](http::ResponseWriter& w,
                                                                    http::Request& r) {
    if (r.QueryValue("films") == "remove") {
      const auto q = query::Use(db);
      // Text that does not parse becomes NotFound without a query, and no film is removed.
      const auto id = decimal::Parse<std::int64_t>(r.Var("id"));
      auto path = id ? q.PathDownload.Where(q.PathDownload.ID.Eq(*id)).First()
                     : Result<models::PathDownload>(Fail(ErrorCode::NotFound, "no such path"));
      // The films go first because their folder is read from the row that deletePath removes;
      // returning on failure keeps that row, so the request can be repeated.
      if (path && !catalog.RemoveFilmsIn(path->Path)) {
        w.Header().Set("Content-Type", "application/json");
        return http::TextError(w, 500, R"({"error": "Failed to remove films"})");
      }
    }
    deletePath(w, r);  // an unknown id gets the save-path API's own answer
  };
}

}  // namespace library
