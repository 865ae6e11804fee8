// Running as a service: the health route a monitor asks, backups of the live database, and
// other processes writing it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "models/models.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kOK = "{\"status\":\"ok\"}\n";
const std::string kUnavailable = "{\"status\":\"unavailable\"}\n";

// Both streams are joined, so a line written to either of them changes the result.
std::string logsOf(const itest::Server& srv) { return srv.Stdout() + srv.Stderr(); }

// Removes the database file with its journals, as a failed disk or a careless hand would.
void removeDatabase(const fs::path& dir) {
  // The empty suffix is the database itself; the others are SQLite's rollback journal, write-ahead
  // log and shared-memory index. Removing a file that does not exist is no error for fs::remove,
  // so it does not matter which of them are there.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(dir / (std::string("varnetto_db.db") + suffix));
  }
}

TEST(Healthz, AnswersOkToAnyoneAndLogsNothing) {
  itest::Server srv;
  const std::string logsBefore = logsOf(srv);
  // No cookie, a forged one and a valid one must get the same answer. The list is built before the
  // first pass, so the login made by Authed() comes before these health requests.
  for (const itest::Headers& headers :
       {itest::Headers{}, itest::Headers{{"Cookie", "token=forged"}}, srv.Authed()}) {
    const auto r = srv.Get("/healthz", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOK);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }
  // Logging in wrote its own lines; the health answers around it wrote none.
  const std::string logsAfterLogin = logsOf(srv);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(srv.Get("/healthz").status, 200);
  EXPECT_EQ(logsOf(srv), logsAfterLogin);
  // The login must have changed the logs. Otherwise the equality above would also hold if no
  // output were being captured.
  EXPECT_NE(logsBefore, logsAfterLogin);
  // Only GET is a health request; other methods meet the usual 404.
  EXPECT_EQ(srv.Do("POST", "/healthz", "").status, 404);
}

TEST(Healthz, AnswersUnavailableOnceTheDatabaseCannotBeRead) {
  const struct {
    std::string fault;
    std::function<void(const fs::path& dir)> make;
  } faults[] = {
      {"removed", removeDatabase},
      {"replaced by what is not a database",
       [](const fs::path& dir) {
         removeDatabase(dir);
         // The old file is removed first, so this is a new file under the same name and not an
         // overwrite of the one the server may hold open.
         std::ofstream(dir / "varnetto_db.db", std::ios::binary) << std::string(8192, '\x7f');
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.fault);
    itest::Server srv;
    // A healthy answer first, so that the 503 below can be put down to the fault and not to a
    // server that was already failing.
    ASSERT_EQ(srv.Get("/healthz").status, 200);
    f.make(srv.Dir());
    const std::string logsBefore = logsOf(srv);
    // On POSIX systems a removed file stays readable through descriptors that are already open. A
    // check that trusted such a connection would go on answering 200, so the 503 shows that the
    // file's present state is noticed.
    const auto r = srv.Get("/healthz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kUnavailable);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(logsOf(srv), logsBefore);
    if (f.fault == "removed") {
      // SQLite creates a missing file when it is opened with the create flag; a health check doing
      // that would hide the loss behind an empty database.
      EXPECT_FALSE(fs::exists(srv.Dir() / "varnetto_db.db")) << "the check created a database";
    }
  }
}

// Rows that `writers` threads add one by one through the API; each thread counts the rows the
// server acknowledged, so a count read at some moment names rows that were committed by then.
class WriteBurst {
 public:
  WriteBurst(itest::Server& srv, int writers) : counts_(writers) {
    // One login on the constructing thread serves all writers, and each thread gets its own copy
    // of the headers. The server is held by reference, so it must outlive this object: declare it
    // first.
    const itest::Headers headers = [&] {
      itest::Headers h = srv.Authed();
      h.emplace_back("Content-Type", "application/json");
      return h;
    }();
    for (int w = 0; w < writers; ++w) {
      threads_.emplace_back([this, &srv, headers, w] {
        for (int i = 0; !stop_; ++i) {
          const std::string body = R"({"Path":"/burst","PathName":")" + Name(w, i) + R"("})";
          if (srv.Do("POST", "/api/pathDownload/create", body, headers).status != 200) {
            failed_ = true;
            return;
          }
          // The count is raised after the 200 has arrived, so it can lag behind the database but
          // not run ahead of it. A count of n stands for the rows Name(w, 0) to Name(w, n - 1).
          // Each slot has a single writer.
          counts_[w] = i + 1;
        }
      });
    }
  }
  // Joins the threads even when a failed ASSERT leaves the test early; destroying a joinable
  // std::thread would end the whole process.
  ~WriteBurst() { Stop(); }

  static std::string Name(int writer, int i) {
    return "burst-" + std::to_string(writer) + "-" + std::to_string(i);
  }
  // The counters are read one after another while writers go on, so this is not one single moment.
  // As they only grow, each value is still a valid lower bound for its writer.
  std::vector<int> Acknowledged() const {
    std::vector<int> out;
    for (const auto& c : counts_) out.push_back(c.load());
    return out;
  }
  int Total() const {
    int total = 0;
    for (const int c : Acknowledged()) total += c;
    return total;
  }
  bool Failed() const { return failed_; }
  // A request under way is completed and counted before its thread ends. Calling this twice is
  // fine, as a joined thread is no longer joinable; the destructor relies on that after an
  // explicit stop.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // Sized once in the constructor, because atomics cannot be moved and the vector could not grow.
  std::vector<std::atomic<int>> counts_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

TEST(Backup, TakenDuringABurstOfWritesHoldsEveryAcknowledgedRow) {
  itest::Server srv;
  WriteBurst burst(srv, 3);
  // A failed write also ends the wait, so a broken server does not cost the full minute. The
  // failure itself is reported after the burst has stopped.
  ASSERT_TRUE(itest::Eventually([&] { return burst.Total() >= 30 || burst.Failed(); },
                                std::chrono::seconds(60)));
  // This must be read before the backup starts. Rows acknowledged later may or may not be in the
  // copy, and the test asks nothing about them.
  const std::vector<int> before = burst.Acknowledged();
  const itest::RunResult run = srv.Run({"backup", "snapshot.db"});
  const int totalAfterBackup = burst.Total();
  // The server went on taking writes after the copy, so the copy held no lock it kept.
  EXPECT_TRUE(itest::Eventually([&] { return burst.Total() > totalAfterBackup; },
                                std::chrono::seconds(30)));
  burst.Stop();
  ASSERT_FALSE(burst.Failed());

  ASSERT_EQ(run.exitCode, 0) << run.err;
  const fs::path snapshot = srv.Dir() / "snapshot.db";
  EXPECT_EQ(run.out, "snapshot.db: " + std::to_string(fs::file_size(snapshot)) + " bytes\n");
  EXPECT_EQ(fs::status(snapshot).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto opened = db::Open(snapshot.string());
  ASSERT_TRUE(opened);
  db::Db& copy = **opened;
  auto check = copy.Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(*check->Step());
  EXPECT_EQ(check->Text(0), "ok");
  auto rows = db::FindWhere<models::PathDownload>(copy, "path = ?", {std::string("/burst")});
  ASSERT_TRUE(rows);
  std::set<std::string> names;
  for (const auto& p : *rows) names.insert(p.PathName);
  // With counts of 12, 9 and 11, for example, the names burst-0-0 to burst-0-11, burst-1-0 to
  // burst-1-8 and burst-2-0 to burst-2-10 must be present. Further rows in the copy are accepted.
  for (std::size_t w = 0; w < before.size(); ++w) {
    for (int i = 0; i < before[w]; ++i) {
      EXPECT_TRUE(names.contains(WriteBurst::Name(static_cast<int>(w), i)))
          << WriteBurst::Name(static_cast<int>(w), i) << " was acknowledged before the backup";
    }
  }
}

TEST(Backup, RefusesToOverwriteUnlessForced) {
  itest::Server srv;
  const fs::path target = srv.Dir() / "old.db";
  std::ofstream(target) << "last week's backup";

  const itest::RunResult refused = srv.Run({"backup", "old.db"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "backup: old.db already exists (--force replaces it)\n");
  EXPECT_EQ(refused.out, "");
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "last week's backup");

  const itest::RunResult forced = srv.Run({"backup", "--force", "old.db"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(forced.out, "old.db: " + std::to_string(fs::file_size(target)) + " bytes\n");
  auto opened = db::Open(target.string());
  ASSERT_TRUE(opened);
  // This tests whether the count succeeded, not its value: zero rows pass, but a missing table
  // fails.
  EXPECT_TRUE(db::Count<models::PathDownload>(**opened));  // a database with the schema
}

TEST(Backup, CommandLineMistakesChangeNothing) {
  itest::Server srv;
  itest::Options idle;
  idle.start = false;
  itest::Server empty(idle);  // a directory without a database
  // Exit code 2 means the command line was not understood, 1 that it was understood and refused.
  // The misspelt option must not pass for a file name, and --force must not allow the live
  // database as the target.
  const struct {
    itest::Server* in;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {&srv, {"backup"}, 2, "usage: "},
      {&srv, {"backup", "a.db", "b.db"}, 2, "usage: "},
      {&srv, {"backup", "--froce", "a.db"}, 2, "usage: "},
      {&srv, {"backup", "--force", "varnetto_db.db"}, 1, "backup: varnetto_db.db is the database"},
      {&empty, {"backup", "a.db"}, 1, "backup: no database at varnetto_db.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const itest::RunResult run = c.in->Run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(c.in->Dir() / "a.db"));
  }
  // Looking for the source must not create it, or a backup from the wrong folder would seem to
  // succeed with an empty database.
  EXPECT_FALSE(fs::exists(empty.Dir() / "varnetto_db.db"));
  EXPECT_EQ(srv.Get("/healthz").status, 200);
}

}  // namespace

namespace {

// Runs `sql` on the server's database through a connection of the engine's own, as an
// administrator's sqlite3 session would.
void writeElsewhere(const itest::Server& srv, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((srv.Dir() / "varnetto_db.db").c_str(), &raw), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(raw);
}

}  // namespace

// What pages answer from memory (poll-status's count, the guard's sessions) follows writes that
// another process commits, at the next request and without the server writing anything itself.
TEST(OtherWriters, AreSeenAtTheNextRequest) {
  itest::Server srv;
  const itest::Headers authed = srv.Authed();
  const auto poll = [&] { return srv.Get("/roroderevoer/poll-status", authed); };
  ASSERT_EQ(poll().body, "{\"success\":false}\n");
  ASSERT_EQ(poll().body, "{\"success\":false}\n");
  writeElsewhere(srv,
                 "INSERT INTO debrid_accounts (host, username, password, is_active, access_token)"
                 " VALUES ('debrid-link.com', 'ana', '', 1, 'tok')");
  EXPECT_EQ(poll().body, "{\"success\":true}\n");

  writeElsewhere(srv, "DELETE FROM sessions");
  EXPECT_EQ(poll().status, 401);
}

// The database removed under the running server: the next write finds it, every write from then
// on is refused with 503 rather than acknowledged and lost, the health check says so, and the
// log names the file. A start that finds the database missing beside its data folder warns.
TEST(LostDatabase, RefusesEveryWriteAndWarnsAtTheNextStart) {
  itest::Server srv;
  itest::Headers json = srv.Authed();
  json.emplace_back("Content-Type", "application/json");
  ASSERT_EQ(
      srv.Do("POST", "/api/pathDownload/create", R"({"Path":"/a","PathName":"a"})", json).status,
      200);
  fs::create_directory(srv.Dir() / "varnetto_data");
  removeDatabase(srv.Dir());

  const auto created =
      srv.Do("POST", "/api/pathDownload/create", R"({"Path":"/b","PathName":"b"})", json);
  EXPECT_EQ(created.status, 503);
  EXPECT_EQ(created.body, "Base de données indisponible\n");
  const auto login =
      srv.Post("/api/login", R"({"email":"admin@example.com","password":"x"})", "application/json");
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(srv.Get("/healthz").status, 503);
  const std::string file = fs::canonical(srv.Dir()).string() + "/varnetto_db.db";
  EXPECT_NE(srv.Stderr().find("database file " + file + " was removed or replaced"),
            std::string::npos)
      << srv.Stderr();

  srv.Restart();
  EXPECT_NE(srv.Stderr().find("warning: no database " + file), std::string::npos) << srv.Stderr();
}
