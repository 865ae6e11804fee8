#include "download/pages.h"

#include <memory>
#include <string>
#include <vector>

#include "download/save_paths.h"
#include "models/models.h"
#include "query/query.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace download {

using renders::Data;
using renders::Map;
using renders::NoData;
using renders::renderPartial;
using renders::renderTemplate;
using renders::ToData;

// The save-path rows come with the fragment, so that the page does not grow, and move what is
// below them, when they arrive. Should they not be readable now, the page asks for them once it
// is shown ("/api/pathDownload/all/"), which answers the same rows.
http::Handler Settings(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    const std::vector<std::string> options = {"Option 1", "Option 2", "Option 3"};
    Data data = Map({{"Title", Data("Settings Page")}, {"Options", ToData(options)}});
    if (auto paths = query::Use(db).PathDownload.Find()) {
      std::string rows;
      for (const auto& path : *paths) {
        rows += SavePathRow(path, RowVariant::List);
      }
      data.set("savePaths", Data(rows));
      data.set("pathsListed", Data(true));
    }
    renderPartial(w, "settings", data);
  };
}

void RoRoderevo(http::ResponseWriter& w, http::Request&) {
  renderPartial(w, "roroderevoer_download", NoData());
}

void RoRoderevoLinkCollectors(http::ResponseWriter& w, http::Request&) {
  renderPartial(w, "roroderevoer_linkcollectors", NoData());
}

}  // namespace download
