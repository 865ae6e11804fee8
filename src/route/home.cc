/*
 * Builds the template data of the dashboard and of its live fragment, and the two handlers that
 * render them. The full page goes through a kept read: a request on the event loop uses the kept
 * data or hands over, and a handler thread runs readHome when needed. The fragment is rebuilt by
 * readActivity at each request, where the download and scan steps share one busy flag that must be
 * read after both have run.
 */
#include "route/home.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/kept_read.h"
#include "debridlink/account_store.h"
#include "models/models.h"
#include "query/query.h"
#include "renders/render.h"
#include "renders/template_data.h"
#include "renders/text_format.h"

namespace route {
namespace {

// Ordered by ID so that the rows keep their places from one request to the next. Both the page and
// the live part start from this list.
Result<std::vector<models::PathDownload>> savePaths(db::Db& db) {
  const auto q = query::Use(db);
  return q.PathDownload.Order(q.PathDownload.ID.Asc()).Find();
}

using renders::Data;
using renders::Map;
using renders::Put;
using renders::TextData;
using renders::ToData;

constexpr std::size_t kRecentFilms = 8;
constexpr std::size_t kDownloadsShown = 5;
// A disk with less free room than this fraction is said to be nearly full.
constexpr double kLowSpace = 0.05;

// A list the template shows inside a frame of its own: a map holding it under "items", or false
// when empty, so that {{#key}}<ul>{{#items}}…{{/items}}</ul>{{/key}}{{^key}}…{{/key}} reads.
Data framed(Data list) {
  if (list.is_empty_list()) return Data(false);
  return Map({{"items", std::move(list)}});
}

// Takes the head of the list as it comes, so the order is the one ListFilms returns.
Data recentFilms(const std::vector<library::FilmCardRow>& films) {
  Data list = Data::type::list;
  for (std::size_t i = 0; i < films.size() && i < kRecentFilms; ++i) {
    const library::FilmCardRow& film = films[i];
    list.push_back(Map({{"ID", Data(std::to_string(film.id))},
                        {"Title", TextData(film.title)},
                        {"Year", TextData(film.Year())}}));
  }
  return list;
}

// The link time is given twice, once in RFC 3339 form and once as French text.
Data accountsOf(const std::vector<debridlink::DebridAccount>& accounts) {
  Data list = Data::type::list;
  for (const debridlink::DebridAccount& account : accounts) {
    list.push_back(Map({{"Username", TextData(account.Username)},
                        {"Host", TextData(account.Host)},
                        {"IsActive", Data(account.IsActive)},
                        {"Linked", TextData(timefmt::FormatRFC3339(account.CreatedAt))},
                        {"LinkedText", TextData(timefmt::FormatFrench(account.CreatedAt))}}));
  }
  return list;
}

// The first read that fails ends the function with its error, so a page is never built from part
// of the data. "filmCount" is the catalog's total, not the length of the capped "recent" list, and
// "noAccount" is also true when accounts exist but none is active.
Result<Data> readHome(db::Db& db, const library::Catalog& catalog) {
  auto paths = TRY(savePaths(db));
  const library::FilmPage films = TRY(catalog.ListFilms({}));
  const auto accounts = TRY(debridlink::AccountStore(db).ListDebridAccounts());
  const bool anyActive =
      std::any_of(accounts.begin(), accounts.end(), [](const auto& a) { return a.IsActive; });
  return Map({{"paths", ToData(paths)},
              {"filmCount", Data(std::to_string(films.total))},
              {"recent", framed(recentFilms(films.films))},
              {"accounts", framed(accountsOf(accounts))},
              {"noAccount", Data(!anyActive)}});
}

// "added" "paused" "downloading": what a person still waits for.
bool unfinished(std::string_view status) { return status != "downloaded" && status != "error"; }

// A status without a label comes back as it is. The view may then point into the caller's string,
// so it must be copied before that string goes away, as downloadsOf does.
std::string_view statusLabel(std::string_view status) {
  if (status == "added") return "Ajouté, pas encore démarré";
  if (status == "downloading") return "En cours chez Debrid-Link";
  if (status == "paused") return "En pause";
  return status;
}

// Only ever raises `busy`, so the caller must set it to false first. With seven unfinished jobs,
// five are listed and "more" is "2".
Data downloadsOf(const download::JobTable& jobs, bool& busy) {
  Data list = Data::type::list;
  std::size_t shown = 0;
  std::size_t more = 0;
  for (const download::DownloadJob& job : jobs.Snapshot()) {
    if (!unfinished(job.Status)) continue;
    // Tested before the cap, so a running download that isn't listed still keeps the page
    // refreshing.
    if (download::IsState(job.Status, download::JobState::kDownloading)) busy = true;
    if (shown == kDownloadsShown) {
      ++more;
      continue;
    }
    ++shown;
    list.push_back(Map({{"ID", Data(std::to_string(job.ID))},
                        {"Name", TextData(job.FileName.empty() ? job.Link : job.FileName)},
                        {"Status", TextData(job.Status)},
                        {"Label", TextData(std::string(statusLabel(job.Status)))}}));
  }
  Data out = framed(std::move(list));
  // Adding a key is sound here: `more` passes zero only after five rows were listed, so framed()
  // returned a map and not false.
  if (more > 0) Put(out, "more", Data(std::to_string(more)));
  return out;
}

// Finished scans are skipped, and a single running one is enough to raise `busy`; like
// downloadsOf, it never clears the flag.
Data scansOf(library::Catalog& catalog, bool& busy) {
  Data list = Data::type::list;
  for (const library::ScanStatus& scan : catalog.Scans().List()) {
    if (!scan.running) continue;
    busy = true;
    list.push_back(Map({{"Name", TextData(scan.pathName.empty() ? scan.path : scan.pathName)},
                        {"Current", TextData(scan.current)},
                        {"Seen", Data(std::to_string(scan.summary.Scanned))}}));
  }
  return list;
}

Data spaceOf(const models::PathDownload& path) {
  Data row = Map({{"Name", TextData(path.PathName.empty() ? path.Path : path.PathName)},
                  {"Path", TextData(path.Path)}});
  struct statvfs disk {};
  // A path that can't be queried gets a row with "Missing" and no sizes. A file system reporting
  // zero blocks is treated the same way, which also keeps the division below from dividing by
  // zero.
  if (::statvfs(path.Path.c_str(), &disk) != 0 || disk.f_blocks == 0) {
    Put(row, "Missing", Data(true));
    return row;
  }
  const auto total = static_cast<std::int64_t>(disk.f_blocks * disk.f_frsize);
  // f_bavail leaves out the blocks reserved for privileged processes, so these count as used. With
  // 100 Go in total and 4 Go available, the share is 0.04: "Used" shows 96 % and "Low" is true.
  const auto free = static_cast<std::int64_t>(disk.f_bavail * disk.f_frsize);
  const double freeShare = static_cast<double>(free) / static_cast<double>(total);
  Put(row, "Free", Data(renders::SizeText(free)));
  Put(row, "Total", Data(renders::SizeText(total)));
  Put(row, "Used", Data(renders::PercentText(1 - freeShare)));
  Put(row, "Low", Data(freeShare < kLowSpace));
  return row;
}

// Reading the save paths is the only step that can fail; a disk that doesn't answer just marks its
// own row.
Result<Data> readActivity(db::Db& db, const download::JobTable& jobs, library::Catalog& catalog) {
  const auto paths = TRY(savePaths(db));
  bool busy = false;
  Data space = Data::type::list;
  for (const models::PathDownload& path : paths) space.push_back(spaceOf(path));
  Data downloads = downloadsOf(jobs, busy);
  Data scans = scansOf(catalog, busy);
  // "downloads" is already framed, since "more" had to be added to the frame, while the other two
  // lists are framed here.
  return Map({{"downloads", std::move(downloads)},
              {"scans", framed(std::move(scans))},
              {"space", framed(std::move(space))},
              {"busy", Data(busy)}});
}

}  // namespace

http::Handler Dashboard(db::Db& db, const library::Catalog& catalog) {
  // Held by shared_ptr so that copies of the handler use the same kept data.
  auto kept = std::make_shared<db::KeptRead<Data>>();
  return [&db, &catalog, kept](http::ResponseWriter& w, http::Request&) {
    if (w.OnLoop()) {
      const auto page = kept->Kept(db);
      if (!page) return w.HandOver();  // the read is a handler thread's
      return renders::renderTemplate(w, "dashboard", *page);
    }
    // The data kept by this read is what later requests on the loop answer from.
    auto page = kept->Get(db, [&catalog](db::Db& d) { return readHome(d, catalog); });
    if (!page) return http::TextError(w, 500, R"({"error": "Failed to retrieve paths"})");
    renders::renderTemplate(w, "dashboard", **page);
  };
}

http::Handler DashboardActivity(db::Db& db, const download::JobTable& jobs,
                                library::Catalog& catalog) {
  return [&db, &jobs, &catalog](http::ResponseWriter& w, http::Request&) {
    auto activity = readActivity(db, jobs, catalog);
    if (!activity) return http::TextError(w, 500, R"({"error": "Failed to retrieve paths"})");
    renders::renderPartial(w, "dashboard_activity", *activity);
  };
}

}  // namespace route
