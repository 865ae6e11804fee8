#include "route/route.h"

#include "debridlink/account_pages.h"
#include "download/job_handlers.h"
#include "download/job_pages.h"
#include "download/pages.h"
#include "download/path_validation.h"
#include "download/save_paths.h"
#include "guard/guard.h"
#include "guard/web_security.h"
#include "library/film_files.h"
#include "library/film_pages.h"
#include "library/library.h"
#include "login/login.h"
#include "login/login_page.h"
#include "media/handlers.h"
#include "media/player_pages.h"
#include "platform/http/fileserver.h"
#include "renders/layout.h"
#include "route/home.h"
#include "users/roles.h"
#include "users/user_pages.h"
#include "users/users.h"

namespace route {
namespace {

using enum Access;

// The assets: the vendor files (from npm, replaced only by an upgrade) are kept a week by
// browsers, ours are checked again at each use; both are revalidated by Last-Modified.
http::Handler assets(const Deps&) {
  http::FileServerOptions options;
  options.cache = {{"/vendor/", "public, max-age=604800"}, {"/", "no-cache"}};
  options.precompressedUnder = {"/vendor/"};  // where set-up leaves its gzip copies
  options.gzipKept = true;                    // our own scripts and styles, gzipped once kept
  return http::FileServer("/templates/assets/", "./templates/assets/", std::move(options));
}

// A newcomer who opens the bare address is sent to the login page instead of a 404.
void redirectToLogin(http::ResponseWriter& w, http::Request&) { http::Redirect(w, "/login", 302); }

// Browsers ask for "/favicon.ico" on pages that name no icon (the stream page, plain answers).
void redirectToFavicon(http::ResponseWriter& w, http::Request&) {
  http::Redirect(w, "/templates/assets/favicon.svg", 301);
}

// The navigation entries of the fragments that can be opened as pages (renders/layout.h): a
// browser navigation to them gets the fragment inside the layout, htmx the fragment alone.
const renders::Section kSettings{"settings", "Paramètres", ""};
const renders::Section kLibrary{"films", "Bibliothèque", ""};
const renders::Section kLinkCollectors{"linkcollectors", "Collecteurs de liens", ""};
const renders::Section kAccounts{"accounts", "Comptes Debrid-Link", "Comptes Debrid-Link"};
const renders::Section kHome{"dashboard", "Tableau de bord", "Tableau de bord"};
const renders::Section kUsers{"users", "Utilisateurs", ""};

// A route only admins use: members get 403 with the reason (a page's or the API's).
http::Handler admins(const Deps& d, http::Handler next) {
  return users::AdminOnly(d.db, users::Refusal::kPage, std::move(next));
}

// An admin's change made from a page: refused from any other site, a sibling subdomain's
// included, since it hands out the rights to everything.
http::Handler adminChange(const Deps& d, http::Handler next) {
  return admins(d, guard::SameSiteOnly(std::move(next)));
}

// A handler that needs nothing from Deps.
template <auto H>
http::Handler plain(const Deps&) {
  return H;
}

}  // namespace

const std::vector<Route>& Routes() {
  // clang-format off
  static const std::vector<Route> routes = {
    // pattern                           method    access    handler
    // Files from the local disk and a fixed redirect never block: answered on the event loop.
    {"/templates/assets/",               "",       kPublic,  assets, true, true},
    // The login page, the dashboard and poll-status answer from memory while nothing they show
    // has changed: tried on the event loop first.
    {"/login",                           "",       kPublic,  plain<login::LoginPage>, false, false, true},
    {"/api/login",                       "POST",   kPublic,  [](const Deps& d) { return login::LoginHandler(d.db, d.settings); }},
    {"/healthz",                         "GET",    kPublic,  [](const Deps& d) { return Healthz(d.db); }},
    {"/",                                "GET",    kPublic,  plain<redirectToLogin>, false, true},
    {"/favicon.ico",                     "GET",    kPublic,  plain<redirectToFavicon>, false, true},

    {"/stream",                          "",       kGuarded, plain<StreamHandler>},
    {"/logout",                          "POST",   kGuarded, [](const Deps& d) { return login::LogoutHandler(d.db, d.settings); }},
    {"/dashboard",                       "",       kGuarded, [](const Deps& d) { return Dashboard(d.db, d.catalog); }, false, false, true},
    {"/dashboard/activity",              "GET",    kGuarded, [](const Deps& d) { return renders::InLayout(kHome, DashboardActivity(d.db, d.jobs, d.catalog)); }},
    {"/settings",                        "",       kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kPage, renders::InLayout(kSettings, download::Settings(d.db))); }},
    {"/library",                         "",       kGuarded, [](const Deps&) { return renders::InLayout(kLibrary, library::LibraryFragment); }},
    {"/menuLibary",                      "",       kGuarded, [](const Deps&) { return renders::InLayout(kLibrary, library::LibraryFragment); }},
    {"/roroderevoer/downloads",          "",       kGuarded, [](const Deps& d) { return renders::PageOnNavigation(download::RoRoderevo2(d.jobs, d.db), download::RoRoderevo); }},
    {"/roroderevoer/linkcollectors",     "",       kGuarded, [](const Deps&) { return renders::InLayout(kLinkCollectors, download::RoRoderevoLinkCollectors); }},
    {"/roroderevoer/settings",           "",       kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kPage, renders::InLayout(kAccounts, debridlink::RoRoderevoSetting(d.db, d.settings, d.linkAttempts))); }},
    {"/roroderevoer/poll-status",        "",       kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kPage, debridlink::PollStatusHandler(d.db)); }, false, false, true},
    {"/roroderevoer/link-attempt",       "GET",    kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kPage, debridlink::LinkAttemptStatus(d.linkAttempts)); }},
    {"/roroderevoer/table-refresh",      "",       kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kPage, renders::InLayout(kAccounts, debridlink::RoRoderevoPartialTable(d.db, d.settings))); }},
    // A GET that changes state: a link from another site must not trigger it.
    {"/roroderevoer/settings/delete",    "",       kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kPage, guard::SameSiteOnly(debridlink::RoRoderevoSettingDelete(d.db))); }},
    {"/api/download/add",                "POST",   kGuarded, [](const Deps& d) { return download::HandleAddJob(d.jobs, d.db, d.settings); }},
    {"/api/download/all",                "GET",    kGuarded, [](const Deps& d) { return download::HandleListJobsPartial(d.jobs); }},
    {"/api/download/pause/{id}",         "POST",   kGuarded, [](const Deps& d) { return download::HandlePauseJob(d.jobs, d.db); }},
    {"/api/download/resume/{id}",        "POST",   kGuarded, [](const Deps& d) { return download::HandleResumeJob(d.jobs, d.db, d.settings); }},
    {"/api/download/delete/{id}",        "DELETE", kGuarded, [](const Deps& d) { return download::HandleDeleteJob(d.jobs, d.db); }},
    {"/stream/{id}",                     "GET",    kGuarded, [](const Deps& d) { return download::HandleStreamPage(d.jobs); }},
    {"/downloads",                       "",       kGuarded, [](const Deps& d) { return download::RoRoderevo2(d.jobs, d.db); }},
    {"/api/download/start/{id}",         "POST",   kGuarded, [](const Deps& d) { return download::HandleStartJob(d.jobs, d.db, d.settings); }},
    {"/api/download/delete-finished",    "POST",   kGuarded, [](const Deps& d) { return download::HandleDeleteFinishedJobs(d.jobs, d.db); }},
    {"/api/download/restart-failed",     "POST",   kGuarded, [](const Deps& d) { return download::HandleRestartFailedJobs(d.jobs, d.db, d.settings); }},
    {"/api/user/create",                 "POST",   kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, users::CreateUser(d.db)); }},
    {"/api/user/update/{id}",            "PUT",    kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, users::UpdateUser(d.db)); }},
    {"/api/user/delete/{id}",            "DELETE", kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, users::DeleteUser(d.db)); }},
    {"/api/user/all/",                   "GET",    kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, users::ReadAllUser(d.db)); }},
    {"/api/user/{id}",                   "GET",    kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, users::FindUserById(d.db)); }},
    // The accounts page, for admins.
    {"/users",                           "GET",    kGuarded, [](const Deps& d) { return admins(d, renders::InLayout(kUsers, users::UsersPage(d.db))); }},
    {"/users",                           "POST",   kGuarded, [](const Deps& d) { return adminChange(d, users::CreateFromPage(d.db)); }},
    {"/users/{id}/role",                 "POST",   kGuarded, [](const Deps& d) { return adminChange(d, users::RoleFromPage(d.db)); }},
    {"/users/{id}/delete",               "POST",   kGuarded, [](const Deps& d) { return adminChange(d, users::DeleteFromPage(d.db)); }},
    {"/api/pathDownload/create",         "POST",   kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, download::CreateSavePath(d.db)); }},
    {"/api/pathDownload/update/{id}",    "PUT",    kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, download::UpdateSavePath(d.db)); }},
    {"/api/pathDownload/delete/{id}",    "DELETE", kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, library::DeleteSavePathWithFilms(d.db, d.catalog)); }},
    {"/api/pathDownload/all/",           "GET",    kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, download::ReadAllSavePath(d.db)); }},
    {"/api/pathDownload/folder/{id}",    "POST",   kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, download::CreateSavePathFolder(d.db)); }},
    {"/validate-path",                   "",       kGuarded, [](const Deps& d) { return users::AdminOnly(d.db, users::Refusal::kApi, download::PathValidationHandler); }},
    // The scan sends lookups and writes rows, so it sits behind the guard with the rest.
    {"/api/scan/{id}",                   "GET",    kGuarded, [](const Deps& d) { return guard::SameSiteOnly(library::ScanFolder(d.db, d.catalog)); }},
    // The film library. "/films/scans" comes before "/films/{id}", which would take it. Every
    // member watches, searches and scans; only admins change what the library holds (a match, a
    // removal, an ignored file let back in) and look at the review queue.
    {"/films",                           "GET",    kGuarded, [](const Deps& d) { return library::Films(d.catalog); }},
    {"/films/continue",                  "GET",    kGuarded, [](const Deps& d) { return media::ContinueWatching(d.media); }},
    {"/films/scans",                     "GET",    kGuarded, [](const Deps& d) { return library::FilmScans(d.catalog); }},
    {"/films/scans",                     "POST",   kGuarded, [](const Deps& d) { return library::StartFilmScans(d.catalog); }},
    {"/films/scans/{id}",                "POST",   kGuarded, [](const Deps& d) { return library::StartFilmScan(d.catalog); }},
    {"/films/ignored",                   "GET",    kGuarded, [](const Deps& d) { return admins(d, library::FilmsIgnored(d.catalog)); }},
    {"/films/ignored/{id}/allow",        "POST",   kGuarded, [](const Deps& d) { return admins(d, library::FilmAllow(d.catalog)); }},
    {"/films/review",                    "GET",    kGuarded, [](const Deps& d) { return admins(d, library::FilmsReview(d.catalog)); }},
    {"/films/{id}",                      "GET",    kGuarded, [](const Deps& d) { return library::FilmDetailsPage(d.catalog, media::FilmFacts(d.media)); }},
    {"/films/{id}/match",                "GET",    kGuarded, [](const Deps& d) { return admins(d, library::FilmMatchSearch(d.catalog)); }},
    {"/films/{id}/match",                "POST",   kGuarded, [](const Deps& d) { return admins(d, library::FilmMatch(d.catalog)); }},
    {"/films/{id}/remove",               "POST",   kGuarded, [](const Deps& d) { return admins(d, library::FilmRemove(d.catalog)); }},
    {"/films/{id}/play",                 "GET",    kGuarded, [](const Deps& d) { return media::FilmPlay(d.catalog, d.media); }},
    {"/films/{id}/playback",             "POST",   kGuarded, [](const Deps& d) { return media::PlaybackHandler(d.media); }},
    {"/films/{id}/position",             "POST",   kGuarded, [](const Deps& d) { return media::PositionHandler(d.media); }},
    {"/films/{id}/subtitles/{track}",    "GET",    kGuarded, [](const Deps& d) { return media::SubtitleHandler(d.media); }},
    {"/films/{id}/hls/{session}/{file}", "GET",    kGuarded, [](const Deps& d) { return media::StreamFileHandler(d.media); }},
    {"/films/{id}/file",                 "GET",    kGuarded, [](const Deps& d) { return library::FilmFileHandler(d.catalog); }},
    {"/films/{id}/poster",               "GET",    kGuarded, [](const Deps& d) { return library::FilmPosterHandler(d.catalog); }},
    {"/films/{id}/backdrop",             "GET",    kGuarded, [](const Deps& d) { return library::FilmBackdropHandler(d.catalog); }},
    {"/films/{id}/candidate",            "GET",    kGuarded, [](const Deps& d) { return admins(d, library::CandidatePosterHandler(d.catalog)); }},
  };
  // clang-format on
  return routes;
}

void Register(http::Router& table, http::Middleware guard,
              const std::function<http::Handler(const Route&)>& handlerFor) {
  auto add = [&](http::Router& to, const Route& route) {
    std::string pattern(route.pattern);
    std::string method(route.method);
    if (route.prefix) {
      to.HandlePrefix(pattern, handlerFor(route), std::move(method));
    } else {
      to.Handle(pattern, handlerFor(route), std::move(method));
    }
    if (route.quick) to.MarkQuick();
    if (route.fromMemory) to.MarkFromMemory();
  };
  for (const Route& route : Routes()) {
    if (route.access == kPublic) add(table, route);
  }
  // A person who follows a dead link gets a page with the way back; API clients and htmx the
  // plain answer, on the loop as before.
  table.SetNotFound(renders::NotFound, guard::IsBrowserNavigation);
  http::Router& guarded = table.SubRouter("/");
  guarded.Use(std::move(guard));
  for (const Route& route : Routes()) {
    if (route.access == kGuarded) add(guarded, route);
  }
}

namespace {

// Writes once the database file is gone would be acknowledged and lost: refused instead.
http::Handler refusingWritesToALostDatabase(db::Db& db, http::Handler next) {
  return [&db, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const bool reads = r.method == "GET" || r.method == "HEAD";
    if (!reads && !db.CheckFile()) {
      return http::TextError(w, 503, "Base de données indisponible");
    }
    next(w, r);
  };
}

}  // namespace

void Register(http::Router& table, http::Middleware guard, const Deps& deps) {
  // One record of the roles seen, shared by every route: a session's role is read once per
  // commit on the file, whichever route it asks for.
  auto seenRoles = std::make_shared<users::SeenRoles>();
  Register(table, std::move(guard), [&deps, seenRoles](const Route& route) {
    http::Handler handler = route.make(deps);
    if (route.quick) return handler;
    if (route.access == kGuarded) handler = users::WithRole(deps.db, seenRoles, std::move(handler));
    return refusingWritesToALostDatabase(deps.db, std::move(handler));
  });
}

}  // namespace route
