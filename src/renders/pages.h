// pages: the handlers of the simple pages and fragments. They ignore the request (method, query,
// body) and render their template; Dashboard also lists the save paths.
//   "/login"                       Login                    full page "login", no data
//   "/dashboard"                   Dashboard(db)            full page "dashboard", "paths"
//   "/settings"                    Settings(db)             fragment "settings", "Title",
//                                                           "Options", "savePaths", "pathsListed"
//   "/library", "/menuLibary"      Library                  fragment "library", no data
//   "/roroderevoer/downloads"      RoRoderevo               fragment "roroderevoer_download"
//   "/roroderevoer/linkcollectors" RoRoderevoLinkCollectors fragment "roroderevoer_linkcollectors"
// Threads: no state but Dashboard's save paths, kept until the process commits a write
//   (db::KeptRead, safe from any thread); Dashboard and Settings share the database handle,
//   which outlives the handler.
#pragma once

#include "db/db.h"
#include "platform/http/http.h"

namespace renders {

void Login(http::ResponseWriter& w, http::Request& r);
void Library(http::ResponseWriter& w, http::Request& r);
void RoRoderevo(http::ResponseWriter& w, http::Request& r);
void RoRoderevoLinkCollectors(http::ResponseWriter& w, http::Request& r);
http::Handler Dashboard(db::Db& db);
http::Handler Settings(db::Db& db);

}  // namespace renders
