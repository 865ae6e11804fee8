// pages: the handlers of the download feature's simple pages and fragments. They ignore the
// request (method, query, body) and render their template; Settings also lists the save paths
// (the dashboard, which shows every feature, is route/home.h's).
//   "/settings"                    Settings(db)             fragment "settings", "Title",
//                                                           "Options", "savePaths", "pathsListed"
//   "/roroderevoer/downloads"      RoRoderevo               fragment "roroderevoer_download"
//   "/roroderevoer/linkcollectors" RoRoderevoLinkCollectors fragment "roroderevoer_linkcollectors"
// Threads: no state; Settings shares the database handle, which outlives the handler.
#pragma once

#include "db/db.h"
#include "platform/http/http.h"

namespace download {

void RoRoderevo(http::ResponseWriter& w, http::Request& r);
void RoRoderevoLinkCollectors(http::ResponseWriter& w, http::Request& r);
http::Handler Settings(db::Db& db);

}  // namespace download
