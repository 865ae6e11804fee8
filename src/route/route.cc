#include "route/route.h"

#include "platform/http/fileserver.h"

namespace route {
namespace {

// A newcomer who opens the bare address is sent to the login page instead of a 404.
void redirectToLogin(http::ResponseWriter& w, http::Request&) { http::Redirect(w, "/login", 302); }

}  // namespace

void RoutesPublic(http::Router& table, db::Db& db, const config::Settings& settings) {
  table.HandlePrefix("/templates/assets/", http::FileServer("/templates/assets/", "./templates/assets/"));
  // ROUTE-SLOT public 2-3: login page, login API
  // ROUTE-SLOT public 4: folder scan
  table.Handle("/", redirectToLogin, "GET");
  (void)db;
  (void)settings;
}

void RoutesProtected(http::Router& table, db::Db& db, const config::Settings& settings) {
  // ROUTE-SLOT protected 1: "/stream"
  // ROUTE-SLOT protected 2-7: pages
  // ROUTE-SLOT protected 8-11: Debrid-Link account settings
  // ROUTE-SLOT protected 12-19: download jobs and pages
  // ROUTE-SLOT protected 20-24: users
  // ROUTE-SLOT protected 25-29: save paths and path validation
  (void)table;
  (void)db;
  (void)settings;
}

}  // namespace route
