// pages: the handlers of the download feature's simple pages and fragments. They ignore the
// request (method, query, body) and render their template; Dashboard and Settings also list the
// save paths.
//   "/dashboard"                   Dashboard(db)            full page "dashboard", "paths"
//   "/settings"                    Settings(db)             fragment "settings", "Title",
//                                                           "Options", "savePaths", "pathsListed"
//   "/roroderevoer/downloads"      RoRoderevo               fragment "roroderevoer_download"
//   "/roroderevoer/linkcollectors" RoRoderevoLinkCollectors fragment "roroderevoer_linkcollectors"
// Threads: no state but Dashboard's save paths, kept until a write is committed on the file
//   (db::KeptRead, safe from any thread); Dashboard and Settings share the database handle,
//   which outlives the handler.
#pragma once

#include "db/db.h"
#include "platform/http/http.h"

namespace download {

void RoRoderevo(http::ResponseWriter& w, http::Request& r);
void RoRoderevoLinkCollectors(http::ResponseWriter& w, http::Request& r);
http::Handler Dashboard(db::Db& db);
http::Handler Settings(db::Db& db);

}  // namespace download
