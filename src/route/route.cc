#include "route/route.h"

#include "download/job_handlers.h"
#include "download/path_validation.h"
#include "download/save_paths.h"
#include "handlers/web_security.h"
#include "library/library.h"
#include "login/login.h"
#include "platform/http/fileserver.h"
#include "renders/accounts.h"
#include "renders/downloads.h"
#include "renders/pages.h"
#include "users/users.h"

namespace route {
namespace {

// A newcomer who opens the bare address is sent to the login page instead of a 404.
void redirectToLogin(http::ResponseWriter& w, http::Request&) { http::Redirect(w, "/login", 302); }

}  // namespace

void RoutesPublic(http::Router& table, db::Db& db, const config::Settings& settings) {
  table.HandlePrefix("/templates/assets/",
                     http::FileServer("/templates/assets/", "./templates/assets/"));
  table.Handle("/login", renders::Login);
  table.Handle("/api/login", login::LoginHandler(db, settings), "POST");
  table.Handle("/healthz", Healthz(db), "GET");
  table.Handle("/", redirectToLogin, "GET");
}

void RoutesProtected(http::Router& table, db::Db& db, const config::Settings& settings,
                     download::JobTable& jobs) {
  table.Handle("/stream", StreamHandler);
  table.Handle("/dashboard", renders::Dashboard(db));
  table.Handle("/settings", renders::Settings);
  table.Handle("/library", renders::Library);
  table.Handle("/menuLibary", renders::Library);
  table.Handle("/roroderevoer/downloads", renders::RoRoderevo);
  table.Handle("/roroderevoer/linkcollectors", renders::RoRoderevoLinkCollectors);
  table.Handle("/roroderevoer/settings", renders::RoRoderevoSetting(db, settings));
  table.Handle("/roroderevoer/poll-status", renders::PollStatusHandler(db));
  table.Handle("/roroderevoer/table-refresh", renders::RoRoderevoPartialTable(db));
  // Two GET routes change state; a link from another site must not trigger them.
  table.Handle("/roroderevoer/settings/delete",
               handlers::SameSiteOnly(renders::RoRoderevoSettingDelete(db)));
  table.Handle("/api/download/add", renders::HandleAddJob(jobs, db), "POST");
  table.Handle("/api/download/all", renders::HandleListJobsPartial(jobs), "GET");
  table.Handle("/api/download/pause/{id}", download::HandlePauseJob(jobs), "POST");
  table.Handle("/api/download/resume/{id}", download::HandleResumeJob(jobs, db, settings), "POST");
  table.Handle("/api/download/delete/{id}", download::HandleDeleteJob(jobs), "DELETE");
  table.Handle("/stream/{id}", download::HandleStreamPage(jobs), "GET");
  table.Handle("/downloads", renders::RoRoderevo2(jobs, db));
  table.Handle("/api/download/start/{id}", download::HandleStartJob(jobs, db, settings), "POST");
  table.Handle("/api/user/create", users::CreateUser(db), "POST");
  table.Handle("/api/user/update/{id}", users::UpdateUser(db), "PUT");
  table.Handle("/api/user/delete/{id}", users::DeleteUser(db), "DELETE");
  table.Handle("/api/user/all/", users::ReadAllUser(db), "GET");
  table.Handle("/api/user/{id}", users::FindUserById(db), "GET");
  table.Handle("/api/pathDownload/create", download::CreateSavePath(db), "POST");
  table.Handle("/api/pathDownload/update/{id}", download::UpdateSavePath(db), "PUT");
  table.Handle("/api/pathDownload/delete/{id}", download::DeleteSavePath(db), "DELETE");
  table.Handle("/api/pathDownload/all/", download::ReadAllSavePath(db), "GET");
  table.Handle("/validate-path", download::PathValidationHandler);
  // The scan sends lookups and writes rows, so it sits behind the guard with the rest.
  table.Handle("/api/scan/{id}",
               handlers::SameSiteOnly(library::ScanFolder(db, library::TMDBClient(settings))), "GET");
}

}  // namespace route
