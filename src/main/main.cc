// varnetto: the server, the `create-user` subcommand that makes the first account, and the
// `backup` subcommand that copies the live database.
//
// Start-up runs in a fixed order, each step after the previous one returned: settings, the
// database and its migration, the default download folders, the public routes, the protected
// sub-table behind the access guard, the protected routes, then serving until the listener fails
// (exit status 1) or SIGTERM or SIGINT asks for a stop. A stop closes the listener, lets the
// requests under way finish for up to 10 s (cutting off the rest, whose handlers get 5 s more
// to return), ends the event streams, stops the download tasks once they have saved their jobs
// and the account-linking polls (up to 5 s more), checkpoints and closes the database and exits
// 0; a second signal ends the process at once.

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/backup.h"
#include "db/db.h"
#include "debridlink/link_attempts.h"
#include "download/download_jobs.h"
#include "download/job_handlers.h"
#include "guard/guard.h"
#include "guard/web_security.h"
#include "library/import_file.h"
#include "library/library.h"
#include "login/sessions.h"
#include "main/stop_signals.h"
#include "media/media.h"
#include "models/models.h"
#include "platform/bcrypt/bcrypt.h"
#include "platform/client/client.h"
#include "platform/config/config.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "query/query.h"
#include "route/route.h"
#include "schema/schema.h"
#include "users/roles.h"

namespace {

constexpr std::string_view kUsage =
    "usage: varnetto [create-user --email E [--password P|-] [--username U] [--name N]\n"
    "                             [--role admin|member]]\n"
    "       varnetto backup [--force] FILE";

// Reads "--key value" pairs into `flags`; false when the list is not made of such pairs.
bool parseFlags(int argc, char** argv, int first, std::map<std::string, std::string>& flags) {
  for (int i = first; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key.size() < 3 || key.substr(0, 2) != "--" || i + 1 >= argc) return false;
    flags[std::string(key.substr(2))] = argv[i + 1];
  }
  return true;
}

// Turns the terminal's echo off for as long as it lives, when standard input is a terminal.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The first line of standard input, without its line end: a password given this way never
// shows in the process list. A terminal is asked for it, without echo.
std::string readPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  if (terminal) std::cerr << "Mot de passe : " << std::flush;
  std::string line;
  {
    const NoEcho quiet;
    std::getline(std::cin, line);
  }
  if (terminal) std::cerr << '\n';
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A database that is missing while the data folder beside it is there was most likely lost
// (removed, or a restore that never finished): the engine would quietly start an empty one, with
// no account to log in with.
void warnIfDatabaseLost() {
  std::error_code ec;
  const std::filesystem::path data = library::DataDirBeside(db::kFileName);
  if (std::filesystem::exists(db::kFileName, ec) || !std::filesystem::is_directory(data, ec)) {
    return;
  }
  logging::Std("warning: no database ", std::filesystem::absolute(db::kFileName, ec).string(),
               " beside the data folder ", std::filesystem::absolute(data, ec).string(),
               ": an empty one is made (restore a backup if the database was lost)");
}

int createUser(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  if (!parseFlags(argc, argv, 2, flags) || !flags.contains("email")) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  const std::string role = flags.contains("role") ? flags["role"] : std::string(users::kAdmin);
  if (!users::IsRole(role)) {
    std::cerr << "create-user: --role must be admin or member\n";
    return 1;
  }
  if (!flags.contains("password") || flags["password"] == "-") flags["password"] = readPassword();
  // An account without an e-mail or a password would open to anyone who sends none.
  if (flags["email"].empty() || flags["password"].empty()) {
    std::cerr << "create-user: the e-mail address and the password must not be empty\n";
    return 1;
  }
  auto hash = bcrypt::Hash(flags["password"]);
  if (!hash) {
    std::cerr << "create-user: " << hash.error().message << '\n';
    return 1;
  }
  warnIfDatabaseLost();
  auto db = db::InitDB(schema::Tables());
  const auto q = query::Use(*db);
  auto existing = q.User.Where(q.User.Email.Eq(flags["email"])).Count();
  if (existing && *existing > 0) {
    std::cerr << "create-user: a user with the e-mail " << flags["email"] << " already exists\n";
    return 1;
  }
  models::User user;
  user.Username = flags["username"];
  user.Name = flags["name"];
  user.Email = flags["email"];
  user.Password = std::move(*hash);
  user.Role = role;
  if (auto created = q.User.Create(user); !created) {
    std::cerr << "create-user: " << created.error().message << '\n';
    return 1;
  }
  std::cout << "created user " << user.ID << " (" << user.Email << ")\n";
  return 0;
}

// `backup [--force] FILE`: copies ./varnetto_db.db to FILE, even while a server writes to it.
int backup(int argc, char** argv) {
  bool force = false;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--force") {
      force = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.size() != 1 || files[0].empty() || files[0].starts_with("--")) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  auto size = db::Backup(db::kFileName, files[0], force);
  if (!size) {
    std::cerr << "backup: " << size.error().message << '\n';
    return 1;
  }
  std::cout << files[0] << ": " << *size << " bytes\n";
  return 0;
}

// How long a stop lets the requests under way finish before it cuts them off; how long it then
// waits for the handlers it cut off to return; how long it waits for the background tasks (the
// download tasks saving their jobs, the account-linking polls) to end.
constexpr std::chrono::seconds kDrainBound{10};
constexpr std::chrono::seconds kCutOffBound{5};
constexpr std::chrono::seconds kTasksBound{5};
// How many times a download's failed service call or copy is tried in all.
constexpr int kDownloadAttempts = 5;

// Folds the write-ahead log back into the database file and empties it, so that the file alone
// holds everything and the next start has no log to read back.
void checkpoint(db::Db& db) {
  auto statement = db.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (statement) (void)statement->Step();
}

// The end of a stop while something still runs with the database: a handler that ignored its
// stop past the cut-off, or a task past its bound. The database cannot be closed or destroyed
// under it, nor can what it uses; but every commit is already on disk (synchronous=FULL), so the
// log is folded into the file and the process ends here, without running those destructors.
[[noreturn]] void endWhileInUse(db::Db& db) {
  checkpoint(db);
  logging::Out("server stopped");
  logging::Flush();  // a line another thread is still writing would be lost with the process
  std::_Exit(0);
}

// What the download tasks do beside following their links. In the v2 dialect a finished file is
// copied into its save path and imported into the library, and failed service calls and copies
// are tried again; the described dialect keeps the described behaviour (no copy, no retry).
download::Aftercare aftercareOf(const config::Settings& settings, library::Catalog& catalog) {
  download::Aftercare after;
  after.notifyURL = settings.notifyURL;
  if (settings.debridLinkDialect != config::DebridLinkDialect::V2) return after;
  after.copyFiles = true;
  after.removeDone = settings.debridLinkRemoveDone;
  after.retry.maxAttempts = kDownloadAttempts;
  after.importFile = [&catalog](const std::string& path, std::stop_token stop) {
    return library::ImportFile(catalog, path, std::move(stop));
  };
  return after;
}

// Serves until the listener fails (false) or a stop signal comes (true, once every request,
// stream and background task that uses `db` has ended).
bool serveUntilStopped(const config::Settings& settings, db::Db& db,
                       stopsignals::StopSignals& signals) {
  http::Router table;
  library::CreateDefaultFolder(db);
  // Posters live in a data folder beside the database; the catalog's background scans end
  // (between files) when it goes, after serving has ended.
  library::Catalog catalog(db, library::TMDBClient(settings),
                           library::PosterStore(library::DataDirBeside(db.Path()) / "posters"),
                           library::ScanSettings{settings.scanLookups});
  // Its tasks use the database and the catalog (made before it, so ended after it), and it
  // waits for them when it ends.
  download::JobTable jobs;
  jobs.SetAftercare(aftercareOf(settings, catalog));
  // Jobs come back as the last run left them; one that cannot be read back is not fatal.
  (void)download::LoadJobs(jobs, db, settings);
  // Runs the linking tasks, which store accounts, and waits for them when it ends.
  debridlink::LinkAttempts linkAttempts;
  // Probes the films not probed yet and makes their streams: its ffmpeg processes end with it,
  // their segments in a folder beside the posters, emptied at start.
  media::Media media(db, catalog,
                     media::DefaultSettings(library::DataDirBeside(db.Path()) / "segments",
                                            settings.transcodes, settings.segmentsMB));
  login::SessionChecks sessions = login::CheckSessionsFromMemory(db);
  route::Register(
      table, guard::AuthMiddleware(settings, std::move(sessions.check), std::move(sessions.known)),
      route::Deps{db, settings, jobs, catalog, linkAttempts, media});
  // Every open connection takes a descriptor: the whole allowance goes to serving.
  const long descriptors = http::RaiseDescriptorLimit();
  http::ServerOptions options;
  options.placement = [&table](const http::Request& r) { return table.Place(r); };
  options.bodyLimit = guard::BodyAllowance(settings, std::move(sessions.standing));
  options.ownAnswerHeaders = guard::SecurityHeaders();
  options.bodyBudget = static_cast<std::size_t>(settings.bodyMemoryMB) << 20;
  http::Server server(guard::FrontDoor(table.AsHandler(), settings.allowedHosts), options);
  logging::Std("http: descriptor limit ", descriptors, ", up to ", server.ConnectionBound(),
               " connections");
  // The first signal closes the listener, which ends Serve; the drain runs on this thread.
  signals.OnStop([&server] { server.Shutdown(); });
  auto listening = server.Listen(settings.listen);
  const Status served = listening ? server.Serve() : Status(std::move(listening).error());
  if (!signals.Requested()) {
    signals.OnStop(nullptr);
    // e.g. "listen tcp :4000: bind: address already in use"
    if (!served) logging::Std(served.error().message);
    return false;
  }
  const bool drained = server.Drain(kDrainBound, kCutOffBound);
  signals.OnStop(nullptr);
  // A status task in the middle of writing its job's row finishes the write; a linking poll
  // ends at once, its attempt left unfinished.
  const auto tasksUntil = std::chrono::steady_clock::now() + kTasksBound;
  const bool jobTasksEnded = jobs.BackgroundTasks().Stop(kTasksBound);
  const bool linkingEnded =
      linkAttempts.LinkingTasks().Stop(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(tasksUntil - std::chrono::steady_clock::now(),
                   std::chrono::steady_clock::duration::zero())));
  // A library scan stops between two files; what it committed stays, the rest is found again by
  // the next scan.
  catalog.Scans().Stop();
  // No ffmpeg outlives the server, whichever way it ends.
  media.Stop();
  if (!drained || !jobTasksEnded || !linkingEnded) endWhileInUse(db);
  return true;
}

int serve() {
  // Made before any thread starts, so that no thread but its own watcher takes the signals.
  stopsignals::StopSignals signals;
  const config::Settings settings = config::FromEnvironment();
  warnIfDatabaseLost();
  auto db = db::InitDB(schema::Tables(), settings.dbConnections > 0 ? settings.dbConnections
                                                                    : db::DefaultConnections());
  if (!serveUntilStopped(settings, *db, signals)) return 1;
  // Nothing uses the database any more: it is closed for real, which leaves the file whole.
  checkpoint(*db);
  if (const Status closed = db::Close(std::move(db)); !closed) {
    logging::Std("db: close: ", closed.error().message);
  }
  logging::Out("server stopped");
  logging::Flush();
  return 0;
}

}  // namespace

// The zone that dates on pages are written in: VARNETTO_TZ (an IANA name such as
// "Europe/Paris"), or the system's. Set before any thread starts: the C library reads TZ
// without a lock. A name the system does not know is said, and the system's zone kept.
void applyTimeZone() {
  const char* zone = std::getenv("VARNETTO_TZ");
  if (zone == nullptr || *zone == '\0') return;
  const std::string name(zone);
  std::error_code ec;
  const bool known = name.find("..") == std::string::npos && name.front() != '/' &&
                     std::filesystem::is_regular_file("/usr/share/zoneinfo/" + name, ec);
  if (!known) {
    logging::Std("warning: VARNETTO_TZ names no known time zone (", logging::OneLine(name),
                 "): the system's is kept");
    return;
  }
  setenv("TZ", name.c_str(), 1);
  tzset();
}

int main(int argc, char** argv) {
  applyTimeZone();
  client::GlobalInit();
  if (argc >= 2 && std::string_view(argv[1]) == "create-user") return createUser(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "backup") return backup(argc, argv);
  if (argc >= 2) {
    std::cerr << kUsage << '\n';
    return 2;
  }
  return serve();
}
