// The server killed with SIGKILL in the middle of its work, then started again: nothing it
// acknowledged is lost, nothing is stored twice, the jobs that were downloading are followed
// again, and the database file is sound.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "download/download_job.h"
#include "models/models.h"
#include "platform/client/client.h"
#include "platform/http/http.h"
#include "platform/timefmt/timefmt.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/fakes/fake_tmdb.h"
#include "tests/integration/fixture.h"
#include "tests/support/linked_account.h"
#include "tests/support/server_db.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Both tests kill the server while other threads still have requests under way, so those requests
// go through send(), which hands a failure back as a value. What was stored is checked in the
// database file while the server is down, then on the jobs page after the restart. The fakes are
// not touched by the kill: their link states and request logs carry over, and the tests use them
// to time the kill and to see what the restarted server asks for.
constexpr const char* kForm = "application/x-www-form-urlencoded";

class CrashedServer : public ::testing::Test {
 protected:
  // The cookie is fetched once, while the server is up, so the client threads only have to read
  // it. No account is stored here, as the scan test does without one.
  CrashedServer()
      : srv_(itest::Options{{{"VARNETTO_DEBRIDLINK_SITE_URL", fake_.SiteURL()},
                             {"VARNETTO_DEBRIDLINK_API_URL", fake_.APIURL()},
                             {"VARNETTO_DEBRIDLINK_DIALECT", "described"},
                             {"VARNETTO_TMDB_URL", tmdb_.URL()},
                             {"VARNETTO_TMDB_TOKEN", "tmdb.token.x"}}}) {
    cookie_ = srv_.LoginCookie();
  }

  std::unique_ptr<db::Db> openDB() { return testsupport::OpenServerDB(srv_); }

  void storeAccount() {
    auto db = openDB();
    ASSERT_NE(db, nullptr);
    testsupport::StoreLinkedAccount(*db, fake_);
  }

  // One request that may meet a dead server: no test failure, only the outcome.
  Result<client::Response> send(const std::string& method, const std::string& target,
                                const std::string& body = "") {
    client::Request request;
    request.method = method;
    request.url = srv_.BaseURL() + target;
    request.headers = {{"Cookie", cookie_}, {"Content-Type", kForm}};
    if (method == "POST") request.body = body;
    // Bounds a request left hanging by the kill, and with it the join() of the thread that sent
    // it.
    request.timeout = seconds(30);
    return client::Do(request);
  }

  // The id of the job whose link is `link` in a jobs fragment ("" when absent).
  static std::string idIn(const std::string& html, const std::string& link) {
    // The surrounding ">" and "</p>" make the whole text match, so "burst-0-1" is not found inside
    // "burst-0-10".
    const auto at = html.find(">" + link + "</p>");
    if (at == std::string::npos) return "";
    const std::string attribute = "data-job-id=\"";
    // Searching backwards from the link gives the nearest job id before it, the one of its own
    // row; a forward search could pick up the next row's.
    const auto from = html.rfind(attribute, at);
    if (from == std::string::npos) return "";
    const auto start = from + attribute.size();
    return html.substr(start, html.find('"', start) - start);
  }

  std::string listing() { return srv_.Get("/api/download/all", srv_.Authed()).body; }

  // The first column of every row `sql` gives, as text.
  static std::vector<std::string> column(db::Db& db, const std::string& sql) {
    std::vector<std::string> values;
    auto st = db.Prepare(sql);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(st) << sql << ": " << st.error().message;
    if (!st) return values;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row) << sql << ": " << row.error().message;
      // An error and the end of the rows both stop here with what was gathered; the error has
      // already been recorded as a test failure.
      if (!row || !*row) return values;
      values.push_back(st->Text(0));
    }
  }

  // What the file says about itself, and no row stored twice.
  void expectSoundFile() {
    auto db = openDB();
    ASSERT_NE(db, nullptr);
    // SQLite answers with the single row "ok" when it finds no damage and with rows describing the
    // problems otherwise, so the whole list is compared.
    EXPECT_EQ(column(*db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Each query returns the values held by more than one row, so an empty result means no
    // duplicates.
    const char* duplicated[] = {
        "SELECT id FROM download_jobs GROUP BY id HAVING count(*) > 1",
        "SELECT link FROM download_jobs GROUP BY link HAVING count(*) > 1",
        "SELECT file FROM media_parts GROUP BY file HAVING count(*) > 1",
    };
    for (const char* sql : duplicated) EXPECT_TRUE(column(*db, sql).empty()) << sql;
  }

  // The fakes come before srv_, whose options need their URLs during construction.
  fakes::FakeDebridLink fake_;
  fakes::FakeTMDB tmdb_;
  itest::Server srv_;
  std::string cookie_;
};

// What the clients were told during a burst: the links whose add was answered, and the jobs
// whose start was answered.
struct Acknowledged {
  std::mutex mu;  // guards the sets below
  std::set<std::string> links;
  std::set<std::string> started;
};

TEST_F(CrashedServer, KilledDuringABurstOfAddsAndStartsItLosesNothingAcknowledged) {
  storeAccount();
  Acknowledged acked;
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Together with i it
    // makes each link unique, such as burst-2-5.
    clients.emplace_back([&, t] {
      for (int i = 0; !killed.load(); ++i) {
        const std::string link =
            "https://host.example/burst-" + std::to_string(t) + "-" + std::to_string(i);
        auto added =
            send("POST", "/api/download/add", "link=" + http::QueryEscape(link) + "&path_id=1");
        // A request cut off by the kill may or may not have been stored, so only links answered
        // with 200 are held against the server.
        if (!added || added->status != 200) continue;
        const std::string id = idIn(added->body, link);
        {
          std::lock_guard lock(acked.mu);
          acked.links.insert(link);
        }
        // Only even i are started, which leaves the burst with both waiting and started jobs.
        if (i % 2 == 1 || id.empty()) continue;
        auto started = send("POST", "/api/download/start/" + id);
        if (!started || started->status != 204) continue;
        std::lock_guard lock(acked.mu);
        acked.started.insert(id);
      }
    });
  }
  // Killed once enough was acknowledged and some jobs are being followed at the service.
  ASSERT_TRUE(itest::Eventually(
      [&] {
        {
          std::lock_guard lock(acked.mu);
          if (acked.links.size() < 40 || acked.started.size() < 10) return false;
        }
        // The lock is released before this query, so the clients keep sending. At least 3 rows
        // must already be stored as downloading, because the rest of the test follows those rows.
        auto db = openDB();
        auto downloading =
            db ? db::Count<download::DownloadJob>(*db, "status = ?", {db::Value("downloading")})
               : Result<std::int64_t>(Fail(ErrorCode::Internal, "no database"));
        return downloading && *downloading >= 3;
      },
      seconds(60)));
  srv_.Kill();
  // Set after Kill(), so the clients are still sending when the server dies. Once they are joined,
  // acked can be read without its lock.
  killed = true;
  for (std::thread& client : clients) client.join();

  expectSoundFile();
  // The service finishes the links of the jobs that were downloading at the kill.
  std::map<std::string, std::string> downloading;  // job id -> the service's link id
  {
    auto db = openDB();
    ASSERT_NE(db, nullptr);
    auto rows = db::FindWhere<download::DownloadJob>(*db, "status = ?", {db::Value("downloading")});
    ASSERT_TRUE(rows) << rows.error().message;
    for (const auto& row : *rows) downloading[std::to_string(row.ID)] = row.RemoteID;
  }
  ASSERT_FALSE(downloading.empty());
  for (const auto& [id, remoteID] : downloading) {
    // Changed while the server is down, so only a server that takes up these jobs again can learn
    // of it.
    ASSERT_TRUE(fake_.SetLinkStatus(remoteID, "downloaded")) << id;
  }
  // Emptied so that the counts below cover the restarted server alone.
  fake_.ClearRequests();

  srv_.Start();
  const std::string afterRestart = listing();
  for (const std::string& link : acked.links) {
    SCOPED_TRACE(link);
    const std::string row = ">" + link + "</p>";
    const auto first = afterRestart.find(row);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(afterRestart.find(row, first + 1), std::string::npos);  // listed once
  }
  EXPECT_TRUE(itest::Eventually(
      [&] {
        const std::string html = listing();
        for (const auto& [id, remoteID] : downloading) {
          if (html.find("href=\"/stream/" + id + "\"") == std::string::npos) return false;
        }
        return true;
      },
      seconds(20)));
  EXPECT_GE(fake_.Count("/api/v2/downloader/links"), downloading.size());
  for (const auto& [id, remoteID] : downloading) {
    // The links route may be asked more often than there are jobs, but this one exactly once per
    // link: a job followed twice that repeated the request would show as 2.
    EXPECT_EQ(fake_.Count("/api/v2/files/" + remoteID), 1u) << id;
  }
  expectSoundFile();
}

TEST_F(CrashedServer, KilledDuringAScanItKeepsItsJobsAndASoundFile) {
  std::vector<std::string> links;
  for (int i = 0; i < 3; ++i) {
    links.push_back("https://host.example/before-scan-" + std::to_string(i));
    const client::Response added =
        srv_.Post("/api/download/add", "link=" + http::QueryEscape(links.back()) + "&path_id=1",
                  kForm, srv_.Authed());
    ASSERT_EQ(added.status, 200);
  }
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = srv_.Dir() / "upload/Film" / ("Film." + std::to_string(i) + ".mkv");
    // The temporary stream closes at the end of the statement, so each file is complete before the
    // scan begins.
    std::ofstream(file, std::ios::binary) << "data";
  }
  fakes::TMDBAnswer slow = fakes::TMDBAnswer::Results(
      {fakes::MovieResult(1, "Un film", "A film", "", 7.0, "2001-01-01", "/p.jpg")});
  // Asked one after another, 12 lookups would take about 2.4 seconds, so the scan still has work
  // left when the third is counted.
  slow.delay = std::chrono::milliseconds(200);
  tmdb_.SetDefault(slow);

  std::string filmID;
  {
    auto db = openDB();
    ASSERT_NE(db, nullptr);
    auto film = db::First<models::PathDownload>(*db, "path = ?", {db::Value("upload/Film")});
    ASSERT_TRUE(film) << film.error().message;
    filmID = std::to_string(film->ID);
  }
  // The request blocks until the scan is answered, hence its own thread; the outcome is dropped
  // because the kill is expected to cut it short.
  std::thread scan([&] { (void)send("GET", "/api/scan/" + filmID); });
  ASSERT_TRUE(itest::Eventually([&] { return tmdb_.Count() >= 3; }, seconds(30)));
  srv_.Kill();
  scan.join();

  expectSoundFile();
  srv_.Start();
  const std::string afterRestart = listing();
  for (const std::string& link : links) {
    EXPECT_NE(afterRestart.find(">" + link + "</p>"), std::string::npos) << link;
  }
  // The scan can run again, and imports each file once.
  tmdb_.SetDefault(fakes::TMDBAnswer::Results(
      {fakes::MovieResult(1, "Un film", "A film", "", 7.0, "2001-01-01", "/p.jpg")}));
  EXPECT_EQ(srv_.Get("/api/scan/" + filmID, srv_.Authed()).status, 200);
  expectSoundFile();
  auto db = openDB();
  ASSERT_NE(db, nullptr);
  // The fake gives the same film for every file, so parts are counted and not films: 12 means that
  // nothing imported before the kill was added again and nothing was left out.
  EXPECT_EQ(db::Count<models::MediaPart>(*db).value(), kFiles);
}

}  // namespace
