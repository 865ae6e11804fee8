/*
 * Answers with templates that need little or no data: full pages go through renderTemplate, which
 * loads the head file too, and fragments through renderPartial, which does not. The dashboard
 * alone reads the database.
 */
#include "renders/pages.h"

#include <string>
#include <vector>

#include "models/models.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {

void Login(http::ResponseWriter& w, http::Request&) { renderTemplate(w, "login", NoData()); }

void Settings(http::ResponseWriter& w, http::Request&) {
  const std::vector<std::string> options = {"Option 1", "Option 2", "Option 3"};
  renderPartial(w, "settings",
                Map({{"Title", Data("Settings Page")}, {"Options", ToData(options)}}));
}

void Library(http::ResponseWriter& w, http::Request&) { renderPartial(w, "library", NoData()); }

void RoRoderevo(http::ResponseWriter& w, http::Request&) {
  renderPartial(w, "roroderevoer_download", NoData());
}

void RoRoderevoLinkCollectors(http::ResponseWriter& w, http::Request&) {
  renderPartial(w, "roroderevoer_linkcollectors", NoData());
}

http::Handler Dashboard(db::Db& db) {
  // Holds the database by reference, so it must outlive the handler.
  return [&db](http::ResponseWriter& w, http::Request&) {
    auto paths = db::FindAll<models::PathDownload>(db);
    // An empty table is no failure: the page then renders with an empty list.
    if (!paths) return http::TextError(w, 500, R"({"error": "Failed to retrieve paths"})");
    renderTemplate(w, "dashboard", Map({{"paths", ToData(*paths)}}));
  };
}

}  // namespace renders
