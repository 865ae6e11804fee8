#include "renders/downloads.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_job.h"
#include "download/download_jobs.h"
#include "models/models.h"
#include "platform/log/log.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {
namespace {

// A snapshot of every job: each record is copied under its own lock, so the page shows every
// field either before or after a task's change, never half of one. The table itself has no
// order; the newest job comes first so that rows keep their places between refreshes.
Data jobsData() {
  std::vector<download::DownloadJob> jobs;
  for (const auto& job : download::ListJobs()) jobs.push_back(job->Get());
  std::sort(
      jobs.begin(), jobs.end(),
      [](const download::DownloadJob& a, const download::DownloadJob& b) { return a.ID > b.ID; });
  return ToData(jobs);
}

// Decimal digits with an optional sign, within the range of a signed 64-bit integer.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

http::Handler RoRoderevo2(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    Data jobs = jobsData();
    // A failed load is ignored: the page shows no save paths.
    auto paths = db::FindAll<models::PathDownload>(db);
    const std::vector<models::PathDownload> none;
    renderTemplate(w, "roroderevoer_download",
                   Map({{"jobs", std::move(jobs)}, {"paths", ToData(paths ? *paths : none)}}));
  };
}

http::Handler HandleAddJob(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    const std::string link = r.FormValue("link");
    const auto pathID = parseInteger(r.FormValue("path_id"));
    if (!pathID) return http::TextError(w, 400, "Chemin invalide");
    logging::Std("[HTTP] link : ", logging::OneLine(link));
    logging::Std("[HTTP] id path : ", *pathID);
    (void)download::AddJob(link, static_cast<std::uint64_t>(*pathID), db);
    renderPartial(w, "downloads_table", Map({{"jobs", jobsData()}}));
  };
}

http::Handler HandleListJobsPartial() {
  return [](http::ResponseWriter& w, http::Request&) {
    renderPartial(w, "downloads_table", Map({{"jobs", jobsData()}}));
  };
}

}  // namespace renders
