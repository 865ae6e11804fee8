#include "renders/downloads.h"

#include <vector>

#include "download/download_job.h"
#include "models/models.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {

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
  return [&jobs](http::ResponseWriter& w, http::Request&) {
    renderPartial(w, "downloads_table", Map({{"jobs", ToData(jobs.Snapshot())}}));
  };
}

}  // namespace renders
