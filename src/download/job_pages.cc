#include "download/job_pages.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/copy_job.h"
#include "download/download_job.h"
#include "download/job_handlers.h"
#include "models/models.h"
#include "query/query.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace download {

using renders::Data;
using renders::Map;
using renders::renderPartial;
using renders::renderTemplate;
using renders::TextData;
using renders::ToData;

namespace {

bool printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The placeholder name a job has until the service names its file.
constexpr std::string_view kUnnamed = "file_from_";

// "3 h 05 min", "4 min 20 s", "12 s".
std::string durationText(std::int64_t seconds) {
  if (seconds >= 3600) {
    const std::int64_t minutes = seconds / 60 % 60;
    return std::to_string(seconds / 3600) + " h " + (minutes < 10 ? "0" : "") +
           std::to_string(minutes) + " min";
  }
  if (seconds >= 60)
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds) + " s";
}

// What the page shows of a job's copy: "Progress" (whole percent, when the size is known),
// "CopyText" ("1,2 Go sur 2 Go"), "SpeedText" (the measured speed, only while copying),
// "TimeLeft" (from that speed), "AttemptLines" (the noted attempts) and "FilmURL".
void addCopyData(Data& item, const download::DownloadJob& job) {
  if (job.CopyState.empty()) return;
  if (job.CopySize > 0) {
    const std::int64_t percent = std::min<std::int64_t>(100, job.CopyBytes * 100 / job.CopySize);
    item.set("Progress", Data(std::to_string(percent)));
    item.set("CopyText",
             Data(download::SizeText(job.CopyBytes) + " sur " + download::SizeText(job.CopySize)));
  } else {
    item.set("CopyText", Data(download::SizeText(job.CopyBytes)));
  }
  const bool copying = job.CopyState == download::kCopyCopying;
  if (copying && job.CopySpeed > 0) {
    item.set("SpeedText", Data(download::SizeText(job.CopySpeed) + "/s"));
    if (job.CopySize > job.CopyBytes) {
      item.set("TimeLeft", Data(durationText((job.CopySize - job.CopyBytes) / job.CopySpeed + 1)));
    }
  }
  Data lines(Data::type::list);
  std::string_view rest = job.Attempts;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.push_back(Data(std::string(rest.substr(0, end))));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  if (!job.Attempts.empty()) item.set("AttemptLines", lines);
  if (job.FilmID > 0) item.set("FilmURL", Data("/films/" + std::to_string(job.FilmID)));
}

// The jobs as the templates see them: each record, and "Title", the name a person knows it by:
// the file's name once the service gave one, else the link's last segment; and its copy.
Data jobsData(const std::vector<download::DownloadJob>& listed) {
  Data list(Data::type::list);
  for (const DownloadJob& job : listed) {
    Data item = ToData(job);
    const bool named = !job.FileName.empty() && !job.FileName.starts_with(kUnnamed);
    item.set("Title", TextData(named ? job.FileName : JobTitle(job.Link)));
    addCopyData(item, job);
    list.push_back(item);
  }
  return list;
}

// The word a person reads for a status in the filter's notice; a status of the service's own
// stands as it is.
std::string statusLabel(std::string_view status) {
  static const std::pair<JobState, std::string_view> kLabels[] = {
      {JobState::kAdded, "Ajoutés"},
      {JobState::kDownloading, "En cours"},
      {JobState::kPaused, "En pause"},
      {JobState::kDownloaded, "Terminés"},
      {JobState::kError, "En erreur"}};
  for (const auto& [state, label] : kLabels) {
    if (IsState(status, state)) return std::string(label);
  }
  return std::string(status);
}

// "1 téléchargement terminé supprimé." / "3 téléchargements terminés supprimés." / `none`.
std::string countNotice(std::size_t n, std::string_view one, std::string_view many,
                        std::string_view none) {
  if (n == 0) return std::string(none);
  return std::to_string(n) + " " + std::string(n == 1 ? one : many) + ".";
}

// The fragment "downloads_table" with `listed` and, above it, `notice` (none when empty).
void renderJobs(http::ResponseWriter& w, const std::vector<DownloadJob>& listed,
                const std::string& notice) {
  renderPartial(w, "downloads_table",
                Map({{"jobs", jobsData(listed)}, {"notice", TextData(notice)}}));
}

}  // namespace

std::string JobTitle(std::string_view link) {
  std::string_view rest = link.substr(0, link.find_first_of("?#"));
  const std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return std::string(link);  // no address with a path
  rest.remove_prefix(scheme + 3);
  const std::size_t firstSlash = rest.find('/');
  const std::string_view host = rest.substr(0, firstSlash);
  std::string_view path = firstSlash == std::string_view::npos ? "" : rest.substr(firstSlash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  if (segment.empty()) return std::string(host);
  const auto decoded = http::Unescape(segment, false);
  if (decoded && !decoded->empty() && printable(*decoded)) return *decoded;
  return std::string(segment);
}

http::Handler RoRoderevo2(const JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request&) {
    Data listed = jobsData(jobs.Snapshot());
    // A failed load is ignored: the page shows no save paths.
    auto paths = query::Use(db).PathDownload.Find();
    const std::vector<models::PathDownload> none;
    renderTemplate(w, "roroderevoer_download",
                   Map({{"jobs", std::move(listed)}, {"paths", ToData(paths ? *paths : none)}}));
  };
}

http::Handler HandleAddJob(download::JobTable& jobs, db::Db& db, const config::Settings& settings) {
  return [&jobs, &db, &settings](http::ResponseWriter& w, http::Request& r) {
    auto added = jobs.AddRequestedJobs(r.FormValue("link"), r.FormValue("path_id"), db);
    if (!added) return http::AnswerFailure(w, added.error());
    // "Démarrer aussitôt": without an account the jobs stay added, and the page says where
    // to link one.
    const std::string start = r.FormValue("start");
    bool noAccount = false;
    if (start == "1" || start == "on") {
      noAccount = !download::StartAddedJobs(jobs, *added, db, settings);
    }
    renderPartial(w, "downloads_table",
                  Map({{"jobs", jobsData(jobs.Snapshot())}, {"noAccount", Data(noAccount)}}));
  };
}

http::Handler HandleListJobsPartial(const JobTable& jobs) {
  return [&jobs](http::ResponseWriter& w, http::Request& r) {
    const std::string status = r.FormValue("status");
    const std::vector<DownloadJob> listed = jobs.Snapshot(status);
    if (status.empty()) return renderJobs(w, listed, "");
    renderJobs(w, listed,
               "Filtre « " + statusLabel(status) + " » : " +
                   countNotice(listed.size(), "téléchargement", "téléchargements",
                               "aucun téléchargement."));
  };
}

http::Handler HandleDeleteFinishedJobs(JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request& r) {
    const std::size_t deleted = jobs.DeleteJobsIn(StateText(JobState::kDownloaded), db);
    renderJobs(w, jobs.Snapshot(r.FormValue("status")),
               countNotice(deleted, "téléchargement terminé supprimé",
                           "téléchargements terminés supprimés",
                           "Aucun téléchargement terminé à supprimer."));
  };
}

http::Handler HandleRestartFailedJobs(JobTable& jobs, db::Db& db,
                                      const config::Settings& settings) {
  return [&jobs, &db, &settings](http::ResponseWriter& w, http::Request& r) {
    const auto restarted = RestartFailedJobs(jobs, db, settings);
    if (!restarted) return http::AnswerFailure(w, restarted.error());
    renderJobs(w, jobs.Snapshot(r.FormValue("status")),
               countNotice(*restarted, "téléchargement en erreur relancé",
                           "téléchargements en erreur relancés",
                           "Aucun téléchargement en erreur à relancer."));
  };
}

}  // namespace download
