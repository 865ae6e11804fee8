#include "renders/downloads.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/download_job.h"
#include "download/job_handlers.h"
#include "models/models.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {
namespace {

// The word a person reads for a status in the filter's notice; a status of the service's own
// stands as it is.
std::string statusLabel(std::string_view status) {
  // The match is exact and case-sensitive: "error" gives "En erreur", while "Error" comes back
  // unchanged.
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"added", "Ajoutés"},
      {"downloading", "En cours"},
      {"paused", "En pause"},
      {"downloaded", "Terminés"},
      {"error", "En erreur"}};
  for (const auto& [name, label] : kLabels) {
    if (name == status) return std::string(label);
  }
  return std::string(status);
}

// "1 téléchargement terminé supprimé." / "3 téléchargements terminés supprimés." / `none`.
std::string countNotice(std::size_t n, std::string_view one, std::string_view many,
                        std::string_view none) {
  // `none` is a whole sentence with its own full stop, whereas `one` and `many` come without one
  // and get the count in front.
  if (n == 0) return std::string(none);
  return std::to_string(n) + " " + std::string(n == 1 ? one : many) + ".";
}

// The fragment "downloads_table" with `listed` and, above it, `notice` (none when empty).
void renderJobs(http::ResponseWriter& w, const std::vector<download::DownloadJob>& listed,
                const std::string& notice) {
  renderPartial(w, "downloads_table",
                Map({{"jobs", ToData(listed)}, {"notice", TextData(notice)}}));
}

}  // namespace

http::Handler RoRoderevo2(const download::JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request&) {
    Data listed = ToData(jobs.Snapshot());
    // A failed load is ignored: the page shows no save paths.
    auto paths = db::FindAll<models::PathDownload>(db);
    const std::vector<models::PathDownload> none;
    renderTemplate(w, "roroderevoer_download",
                   Map({{"jobs", std::move(listed)}, {"paths", ToData(paths ? *paths : none)}}));
  };
}

http::Handler HandleAddJob(download::JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request& r) {
    auto added = jobs.AddRequestedJob(r.FormValue("link"), r.FormValue("path_id"), db);
    if (!added) return http::TextError(w, 400, added.error().message);
    renderPartial(w, "downloads_table", Map({{"jobs", ToData(jobs.Snapshot())}}));
  };
}

http::Handler HandleListJobsPartial(const download::JobTable& jobs) {
  return [&jobs](http::ResponseWriter& w, http::Request& r) {
    const std::string status = r.FormValue("status");
    const std::vector<download::DownloadJob> listed = jobs.Snapshot(status);
    if (status.empty()) return renderJobs(w, listed, "");
    // The count is taken from the same snapshot as the rows, so the two agree: two "downloaded"
    // jobs give "Filtre « Terminés » : 2 téléchargements."
    renderJobs(w, listed,
               "Filtre « " + statusLabel(status) + " » : " +
                   countNotice(listed.size(), "téléchargement", "téléchargements",
                               "aucun téléchargement."));
  };
}

http::Handler HandleDeleteFinishedJobs(download::JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request& r) {
    const std::size_t deleted = jobs.DeleteJobsIn("downloaded", db);
    // The form's status filters only the rows; the notice counts every deleted job, even when the
    // filter shows another status.
    renderJobs(w, jobs.Snapshot(r.FormValue("status")),
               countNotice(deleted, "téléchargement terminé supprimé",
                           "téléchargements terminés supprimés",
                           "Aucun téléchargement terminé à supprimer."));
  };
}

http::Handler HandleRestartFailedJobs(download::JobTable& jobs, db::Db& db,
                                      const config::Settings& settings) {
  return [&jobs, &db, &settings](http::ResponseWriter& w, http::Request& r) {
    const auto restarted = download::RestartFailedJobs(jobs, db, settings);
    // Restarting nothing is not an error: a count of 0 passes this test and yields the last
    // sentence below.
    if (!restarted) return http::TextError(w, 400, restarted.error().message);
    renderJobs(w, jobs.Snapshot(r.FormValue("status")),
               countNotice(*restarted, "téléchargement en erreur relancé",
                           "téléchargements en erreur relancés",
                           "Aucun téléchargement en erreur à relancer."));
  };
}

}  // namespace renders
