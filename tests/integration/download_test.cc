// Download jobs through the real server: the endpoints, a job's life against the fake
// Debrid-Link service, the stream page, a restart, and the "/stream" event stream.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "download/download_job.h"
#include "platform/http/http.h"
#include "platform/timefmt/timefmt.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/integration/fixture.h"
#include "tests/support/linked_account.h"
#include "tests/support/server_db.h"

namespace {

using std::chrono::seconds;

constexpr const char* kForm = "application/x-www-form-urlencoded";

// GoogleTest builds a new fixture object for each test, so a test starts with its own fake service
// and its own server. The tests act over HTTP and look at the outcome from three sides: the jobs
// listing, the rows in the server's database and the requests counted by the fake. The server
// talks to the service after it has answered the client, which is why so many checks wait in
// Eventually.
class DownloadServer : public ::testing::Test {
 protected:
  // The URLs are read from fake_ while srv_ is being initialised. Members are built in the order
  // of their declaration, so this works only because fake_ is declared above srv_.
  DownloadServer()
      : srv_(itest::Options{{{"VARNETTO_DEBRIDLINK_SITE_URL", fake_.SiteURL()},
                             {"VARNETTO_DEBRIDLINK_API_URL", fake_.APIURL()},
                             {"VARNETTO_DEBRIDLINK_DIALECT", "described"}}}) {}

  // Each call opens a new handle that the caller owns and that closes at the end of the caller's
  // scope. The result can be null, so callers check it first.
  std::unique_ptr<db::Db> openDB() { return testsupport::OpenServerDB(srv_); }

  // Links an active account as the settings page would, straight into the server's database.
  void storeAccount() {
    auto db = openDB();
    // A failed ASSERT leaves only this helper, not the test that called it. It also needs a
    // function returning void, which is why the helper hands nothing back.
    ASSERT_NE(db, nullptr);
    testsupport::StoreLinkedAccount(*db, fake_);
  }

  // Both values are escaped because the form body is put together by hand. In a form body a bare
  // "+" stands for a space, so the path "+7" would arrive as " 7" and be refused instead of taken.
  client::Response add(const std::string& link, const std::string& pathID) {
    return srv_.Post("/api/download/add",
                     "link=" + http::QueryEscape(link) + "&path_id=" + http::QueryEscape(pathID),
                     kForm, srv_.Authed());
  }
  // The id of the job whose link is `link`, read from a jobs fragment ("" when absent).
  static std::string jobID(const std::string& html, const std::string& link) {
    // The whole paragraph is searched for, tags included, so a link that is the beginning of
    // another one does not match it. The link has to stand in the page byte for byte as it is
    // given here.
    const auto file = html.find("<p class=\"job-link is-size-7\">" + link + "</p>");
    if (file == std::string::npos) return "";
    const std::string attribute = "data-job-id=\"";
    // The search runs backwards from the link to the nearest id before it. This relies on the row
    // carrying its data-job-id ahead of the link; otherwise the id of the row above would be
    // returned.
    const auto at = html.rfind(attribute, file);
    if (at == std::string::npos) return "";
    const auto from = at + attribute.size();
    // The id ends at the next quote: data-job-id="12" gives 12.
    return html.substr(from, html.find('"', from) - from);
  }
  // The listing is fetched again on each call, so a condition polled by Eventually sees the
  // present state and not an old copy.
  std::string listing() { return srv_.Get("/api/download/all", srv_.Authed()).body; }
  // The row of job `id` in the current listing.
  std::string jobRow(const std::string& id) {
    const std::string html = listing();
    // The closing quote is part of the search, so job 1 is not taken for job 10.
    const auto at = html.find("id=\"job-" + id + "\"");
    if (at == std::string::npos) return "";
    // The text starts at the id attribute, not at the start of the tag. Whatever a test looks for
    // with rowHas, data-status included, has to come after the id in the markup.
    return html.substr(at, html.find("</tr>", at) - at);
  }
  // The answer is false both when the text is missing and when the job is not listed at all, so a
  // negative check says little unless the row is known to be there.
  bool rowHas(const std::string& id, const std::string& text) {
    return jobRow(id).find(text) != std::string::npos;
  }
  bool listed(const std::string& id) {
    return listing().find("id=\"job-" + id + "\"") != std::string::npos;
  }
  // Whether job `id`'s stored row has the display speed `speed` (the page shows only a
  // measured one).
  bool speedIs(const std::string& id, const std::string& speed) {
    auto db = openDB();
    if (db == nullptr) return false;
    // std::stoll throws on an empty id, so tests make sure they have an id before they ask for its
    // speed. A missing row simply gives false, which lets a polling caller try again.
    auto row = db::First<download::DownloadJob>(*db, "id = ?", {db::Value(std::stoll(id))});
    return row && row->Speed == speed;
  }
  // The stored rows of download_jobs whose link is `link`.
  std::vector<download::DownloadJob> rowsOf(const std::string& link) {
    auto db = openDB();
    if (db == nullptr) return {};
    // The link is bound as a parameter, so quotes or other special characters in it need no care
    // here.
    auto rows = db::FindWhere<download::DownloadJob>(*db, "link = ?", {db::Value(link)});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<download::DownloadJob>{};
  }
  // Adds a job for `link` and gives its id, read from its row.
  std::string addJob(const std::string& link) {
    // The id comes from the database and not from the returned fragment, so exactly one row may
    // hold this link: a test has to use a different link for each job it adds this way.
    EXPECT_EQ(add(link, "1").status, 200);
    const auto rows = rowsOf(link);
    EXPECT_EQ(rows.size(), 1u) << link;
    return rows.empty() ? "" : std::to_string(rows[0].ID);
  }
  // A 204 means that the start was accepted, not that the service took the link. A link that the
  // service refuses gets the same 204, and the outcome shows up later in the row.
  void startJob(const std::string& id) {
    EXPECT_EQ(srv_.Post("/api/download/start/" + id, "", kForm, srv_.Authed()).status, 204);
  }
  // The service's id of the link of job `id`, once its start has been answered.
  std::string remoteIDOf(const std::string& link) {
    std::string remoteID;
    // RemoteID stays empty until the service has answered, so the row is read again and again. If
    // the wait runs out, the expectation fails and the caller gets an empty string.
    EXPECT_TRUE(itest::Eventually([&] {
      const auto rows = rowsOf(link);
      if (rows.empty() || rows[0].RemoteID.empty()) return false;
      remoteID = rows[0].RemoteID;
      return true;
    }));
    return remoteID;
  }

  // Members are destroyed in reverse order, so the server goes before the fake and has a service
  // to talk to for as long as it lives.
  fakes::FakeDebridLink fake_;
  itest::Server srv_;
};

TEST_F(DownloadServer, EndpointsAnswerForIdentifiersTheTableDoesNotHold) {
  struct Case {
    std::string method, target;
    long status;
    std::string body;
  };
  // The first five rows use an id that no job has; the last four use a known path with a method it
  // does not take. Start looks for the job before the account, hence 404, while resume asks for an
  // account first, hence 400. Pause and delete accept an unknown id silently.
  const Case withoutAccount[] = {
      {"POST", "/api/download/start/42", 404, "Job not found\n"},
      {"POST", "/api/download/resume/42", 400, "Aucun compte actif\n"},
      {"POST", "/api/download/pause/42", 204, ""},
      {"DELETE", "/api/download/delete/42", 204, ""},
      {"GET", "/stream/42", 404, "Stream non disponible\n"},
      {"DELETE", "/api/download/pause/1", 404, "404 page not found\n"},
      {"POST", "/api/download/delete/1", 404, "404 page not found\n"},
      {"GET", "/api/download/add", 404, "404 page not found\n"},
      {"POST", "/stream/42", 404, "404 page not found\n"},
  };
  for (const Case& c : withoutAccount) {
    SCOPED_TRACE(c.method + " " + c.target);
    const client::Response r = srv_.Do(c.method, c.target, "", srv_.Authed());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 204) {
      EXPECT_EQ(r.Header("Content-Type"), "");
    }
  }
  storeAccount();
  // With an account linked, the same request that gave 400 above gets past the account check, and
  // an unknown job is then no error for resume.
  const client::Response resumed = srv_.Do("POST", "/api/download/resume/42", "", srv_.Authed());
  EXPECT_EQ(resumed.status, 204);
  EXPECT_EQ(resumed.body, "");
  // Sent without the session headers, the request is refused with 401 although job 42 does not
  // exist: the session is checked before the job is looked up.
  const client::Response guarded = srv_.Do("POST", "/api/download/start/42", "");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(fake_.Count("/api/v2/downloader/add"), 0u);  // nothing was submitted
}

TEST_F(DownloadServer, AddTakesAnyIntegerPathAndRefusesAWord) {
  struct PathCase {
    std::string pathID;
    bool taken;
  };
  // The refused values cover a word, nothing, a leading space, a fraction, a doubled sign, a lone
  // sign and a number of 20 digits, which is more than 64 bits hold. Signs and leading zeros are
  // fine, and -3 shows that only the form of the number counts, not whether such a folder exists.
  const PathCase paths[] = {{"seven", false},
                            {"", false},
                            {" 7", false},
                            {"7.5", false},
                            {"+-7", false},
                            {"+", false},
                            {"99999999999999999999", false},
                            {"+7", true},
                            {"-3", true},
                            {"007", true}};
  for (const PathCase& c : paths) {
    SCOPED_TRACE("path_id=" + c.pathID);
    // Each case gets a link of its own, so the lookup below cannot find the job of another case.
    // The empty path gives a link that the others begin with, which jobID tells apart by the
    // closing tag.
    const std::string link = "https://host.example/path" + http::QueryEscape(c.pathID);
    const client::Response r = add(link, c.pathID);
    EXPECT_EQ(r.status, c.taken ? 200 : 400);
    if (!c.taken) {
      EXPECT_EQ(r.body, "Chemin invalide\n");
    }
    // A refused path must leave no job behind, so the id is expected to be empty exactly when the
    // case is not taken.
    EXPECT_EQ(jobID(listing(), link).empty(), !c.taken);
  }

  const client::Response added = add("https://host.example/film.mkv", "7");
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(added.Header("Content-Type"), "text/html; charset=utf-8");
  // The add request answers with the jobs fragment itself, so the new id can be read without a
  // second request.
  const std::string id = jobID(added.body, "https://host.example/film.mkv");
  ASSERT_FALSE(id.empty()) << added.body;
  EXPECT_TRUE(rowHas(id, "data-status=\"added\""));
  // The log reaches the test by another way than the response does, so its lines may show up a
  // little after the answer and have to be waited for.
  EXPECT_TRUE(itest::Eventually([&] {
    const std::string err = srv_.Stderr();
    return err.find(" [HTTP] link : https://host.example/film.mkv\n") != std::string::npos &&
           err.find(" [HTTP] id path : 7\n") != std::string::npos;
  }));

  // A carriage return in the link cannot forge a log line of its own (a line feed parts two
  // links, each logged on its own line).
  ASSERT_EQ(add("https://host.example/x\r2026/01/01 00:00:00 forged", "1").status, 200);
  EXPECT_TRUE(itest::Eventually([&] {
    return srv_.Stderr().find(
               " [HTTP] link : https://host.example/x\\r2026/01/01 00:00:00 forged\n") !=
           std::string::npos;
  }));
  // This absence means something only after the wait above: by then the escaped line has been
  // logged, so a forged one would have been there as well.
  EXPECT_EQ(srv_.Stderr().find("\n2026/01/01 00:00:00 forged"), std::string::npos);
  // ESC followed by "[2J" clears the screen of a terminal. The log has to show the escape
  // character as the text \x1b, while the tab is expected to come through unchanged.
  ASSERT_EQ(add("https://host.example/\x1b[2Jy\tz", "1").status, 200);
  EXPECT_TRUE(itest::Eventually([&] {
    return srv_.Stderr().find(" [HTTP] link : https://host.example/\\x1b[2Jy\tz\n") !=
           std::string::npos;
  }));

  const client::Response page = srv_.Get("/downloads", srv_.Authed());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"job-" + id + "\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"path_id\""), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"1\">"), std::string::npos);  // a default folder
  EXPECT_EQ(fake_.Count("/api/v2/downloader/add"), 0u);                  // added, not started
}

TEST_F(DownloadServer, StartingWithoutAnActiveAccountLeavesTheJobAdded) {
  const std::string id =
      jobID(add("https://host.example/no-account", "1").body, "https://host.example/no-account");
  ASSERT_FALSE(id.empty());
  // This job exists, unlike job 42 in the endpoint test, so start gets as far as the account check
  // and answers 400 instead of 404. The refusal comes in the response itself, so the row can be
  // checked at once.
  const client::Response r = srv_.Post("/api/download/start/" + id, "", kForm, srv_.Authed());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Aucun compte actif\n");
  EXPECT_TRUE(rowHas(id, "data-status=\"added\""));
}

TEST_F(DownloadServer, AJobLivesFromAddToItsStreamPage) {
  storeAccount();
  const std::string link = "https://host.example/whole-life.mkv";
  const std::string id = jobID(add(link, "1").body, link);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(srv_.Get("/stream/" + id, srv_.Authed()).status, 404);  // no stream address yet

  const client::Response started = srv_.Post("/api/download/start/" + id, "", kForm, srv_.Authed());
  EXPECT_EQ(started.status, 204);
  EXPECT_EQ(started.body, "");
  // The estimate is looked for in the database because the page leaves it out. It stands at "~1.4
  // MB/s" after the first check of the link and changes to "~2 MB/s" at the next, so the two waits
  // show that the job is checked repeatedly.
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(id, "~1.4 MB/s"); }, seconds(10)));
  EXPECT_TRUE(rowHas(id, "data-status=\"downloading\""));
  EXPECT_FALSE(rowHas(id, "MB/s"));  // a speed that nothing measured never reaches the page
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(id, "~2 MB/s"); }, seconds(10)));
  // This copy of the ids is taken while the service still lists the link. The stream address below
  // needs the id after the link has been removed.
  const std::vector<std::string> links = fake_.LinkIDs();
  ASSERT_EQ(links.size(), 1u);
  // Only the state at the fake changes here. The server learns of it at its next check, which is
  // why the waits that follow allow ten seconds.
  ASSERT_TRUE(fake_.SetLinkStatus(links[0], "downloaded"));

  ASSERT_TRUE(
      itest::Eventually([&] { return rowHas(id, "data-status=\"downloaded\""); }, seconds(10)));
  // The status is copied before the stream address is asked for, so the play link comes after.
  EXPECT_TRUE(itest::Eventually([&] { return rowHas(id, "href=\"/stream/" + id + "\""); }));
  EXPECT_TRUE(itest::Eventually([&] { return fake_.LinkIDs().empty(); }));  // removed

  const client::Response page = srv_.Get("/stream/" + id, srv_.Authed());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  const std::string src = fake_.SiteURL() + "/stream/transcode-file-" + links[0];
  // The page is compared byte for byte, so a change to the template has to be repeated here. The
  // only part that differs between runs is the source address, built from the fake's URL and the
  // link's id.
  EXPECT_EQ(page.body,
            "<!DOCTYPE html>\n"
            "<html lang=\"fr\">\n"
            "<head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<meta name=\"description\" content=\"Lecture de "
            "file_from_https://host.example/whole-life.mkv dans varnetto\">"
            "<title>file_from_https://host.example/whole-life.mkv · Streaming</title>"
            "<link rel=\"stylesheet\" href=\"/templates/assets/stream.css\"></head>\n"
            "<body class=\"varnetto-stream\">\n"
            "  <header class=\"varnetto-stream-bar\"><a href=\"/downloads\">Retour aux "
            "téléchargements</a><h1>file_from_https://host.example/whole-life.mkv</h1></header>\n"
            "  <video controls autoplay>\n"
            "    <source src=\"" +
                src +
                "\" type=\"video/mp4\">\n"
                "    Votre navigateur ne supporte pas la vidéo HTML5.\n"
                "  </video>\n"
                "</body>\n"
                "</html>");
  // The page's policy lets its video come from the service, and from nowhere else.
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'self'; media-src 'self' " + fake_.SiteURL() + "; frame-ancestors 'none'");
}

TEST_F(DownloadServer, ARefusedLinkShowsTheJobInErrorWithTheServiceMessage) {
  storeAccount();
  // The failure has to be set up before the start, because the submission follows the start
  // request without further action by the test.
  fake_.FailNext("/api/v2/downloader/add", 400, "link refused");
  const std::string link = "https://host.example/refused";
  const std::string id = jobID(add(link, "1").body, link);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(srv_.Post("/api/download/start/" + id, "", kForm, srv_.Authed()).status, 204);
  ASSERT_TRUE(itest::Eventually([&] { return rowHas(id, "data-status=\"error\""); }));
  // The row shows both halves of the failure given to the fake: the status 400 and its message.
  EXPECT_TRUE(rowHas(id, "HTTP error 400: link refused"));
}

TEST_F(DownloadServer, ARestartBringsEveryJobBackAndFollowsTheDownloadingOnes) {
  storeAccount();
  // The five jobs end up in five different states before the restart: added, paused, downloaded,
  // error and downloading. Reading them back therefore covers each of these states.
  const std::string added = addJob("https://host.example/added");
  const std::string pausedLink = "https://host.example/paused";
  const std::string paused = addJob(pausedLink);
  const std::string doneLink = "https://host.example/done.mkv";
  const std::string done = addJob(doneLink);
  const std::string failedLink = "https://host.example/failed";
  const std::string failed = addJob(failedLink);
  const std::string followedLink = "https://host.example/followed";
  const std::string followed = addJob(followedLink);

  startJob(paused);
  startJob(done);
  startJob(followed);
  // Waiting for the three remote ids also makes sure that the three submissions are over.
  // Otherwise the failure set up below could hit one of them instead of the job that is meant to
  // fail.
  const std::string pausedRemote = remoteIDOf(pausedLink);
  const std::string doneRemote = remoteIDOf(doneLink);
  const std::string followedRemote = remoteIDOf(followedLink);
  // The refused start goes alone, once the others have been submitted.
  fake_.FailNext("/api/v2/downloader/add", 400, "link refused");
  startJob(failed);
  ASSERT_TRUE(itest::Eventually([&] { return rowHas(failed, "data-status=\"error\""); }));
  // The pause is sent only once the row says downloading, so that it stops a job that is really
  // under way.
  ASSERT_TRUE(itest::Eventually([&] { return rowHas(paused, "data-status=\"downloading\""); }));
  EXPECT_EQ(srv_.Post("/api/download/pause/" + paused, "", kForm, srv_.Authed()).status, 204);
  ASSERT_TRUE(fake_.SetLinkStatus(doneRemote, "downloaded"));
  // The play link is awaited rather than the status, because it appears only once the stream
  // address is known, and the page read next depends on that address.
  ASSERT_TRUE(itest::Eventually([&] { return rowHas(done, "href=\"/stream/" + done + "\""); },
                                seconds(10)));
  const std::string streamPage = srv_.Get("/stream/" + done, srv_.Authed()).body;

  srv_.Restart();
  // Requests made before the restart are dropped, so the counts at the end of the test speak of
  // the restarted server alone.
  fake_.ClearRequests();
  EXPECT_TRUE(rowHas(added, "data-status=\"added\""));
  EXPECT_TRUE(rowHas(paused, "data-status=\"paused\""));
  EXPECT_TRUE(rowHas(done, "data-status=\"downloaded\""));
  // The page has to be identical to the one kept from before the restart, so the stream address
  // must have been stored and not just held in memory.
  EXPECT_EQ(srv_.Get("/stream/" + done, srv_.Authed()).body, streamPage);
  EXPECT_TRUE(rowHas(failed, "data-status=\"error\""));
  EXPECT_TRUE(rowHas(failed, "HTTP error 400: link refused"));
  EXPECT_TRUE(rowHas(followed, "data-status=\"downloading\""));

  // Only the job that was downloading is followed again, from its first listing on.
  ASSERT_TRUE(itest::Eventually([&] { return fake_.Count("/api/v2/downloader/links") >= 1; }));
  // The link is finished only after the restarted server has been seen asking for the list, so the
  // job is known to be followed before its state changes.
  ASSERT_TRUE(fake_.SetLinkStatus(followedRemote, "downloaded"));
  ASSERT_TRUE(itest::Eventually(
      [&] { return rowHas(followed, "href=\"/stream/" + followed + "\""); }, seconds(10)));
  // The files are asked for once, for the job that finished after the restart. The paused job's
  // link gets no such request.
  EXPECT_EQ(fake_.Count("/api/v2/files/" + followedRemote), 1u);
  EXPECT_EQ(fake_.Count("/api/v2/files/" + pausedRemote), 0u);
  EXPECT_EQ(fake_.Count("/api/v2/downloader/add"), 0u);  // nothing submitted again
}

TEST_F(DownloadServer, ADeletedJobIsGoneForGoodAndNoLongerFollowed) {
  storeAccount();
  const std::string goneLink = "https://host.example/gone";
  const std::string gone = addJob(goneLink);
  const std::string clockLink = "https://host.example/clock";
  const std::string clock = addJob(clockLink);
  startJob(gone);
  const std::string goneRemote = remoteIDOf(goneLink);
  // The wait makes sure that the job is already being checked, so the delete has to end a
  // follow-up in progress and not merely drop a waiting job.
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(gone, "~1.4 MB/s"); }, seconds(10)));

  const client::Response deleted =
      srv_.Do("DELETE", "/api/download/delete/" + gone, "", srv_.Authed());
  EXPECT_EQ(deleted.status, 204);
  // No waiting here: by the time the 204 arrives, the job has to be gone from the listing and from
  // the table.
  EXPECT_FALSE(listed(gone));
  EXPECT_TRUE(rowsOf(goneLink).empty());
  // Were the deleted job still followed, its next check would see the link finished and ask
  // for its files. A job started after the delete serves as the clock: by its third sighting
  // (two intervals later) the deleted job's next check is long past.
  ASSERT_TRUE(fake_.SetLinkStatus(goneRemote, "downloaded"));
  startJob(clock);
  // The first sighting sets "~1.4 MB/s", the second "~2 MB/s" and the third "~1.4 MB/s" again.
  // Waiting for "~2" first skips the value of the first sighting, so the "~1.4" awaited next can
  // only come from the third or a later one.
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(clock, "~2 MB/s"); }, seconds(10)));
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(clock, "~1.4 MB/s"); }, seconds(10)));
  EXPECT_EQ(fake_.Count("/api/v2/files/" + goneRemote), 0u);
  EXPECT_EQ(fake_.LinkIDs().size(), 2u);  // the deleted job's link is left alone at the service

  // A restart reads the jobs from the table again, so a row left over from the delete would bring
  // the job back here.
  srv_.Restart();
  EXPECT_FALSE(listed(gone));
  EXPECT_TRUE(listed(clock));
  EXPECT_TRUE(rowsOf(goneLink).empty());
}

TEST_F(DownloadServer, BulkActionsDeleteTheFinishedAndStartTheFailedAgain) {
  // Jobs as an earlier run left them, read back at start.
  {
    auto db = openDB();
    ASSERT_NE(db, nullptr);
    const std::pair<std::string, std::string> jobs[] = {
        {"https://host.example/done-1", "downloaded"},
        {"https://host.example/done-2", "downloaded"},
        {"https://host.example/failed", "error"},
        {"https://host.example/added", "added"},
        {"https://host.example/paused", "paused"}};
    // The counter is raised before it is used, so the jobs get the ids 1001 to 1005 in the order
    // of the table above. The constants after the restart depend on that order.
    std::uint64_t id = 1000;
    for (const auto& [link, status] : jobs) {
      download::DownloadJob job;
      job.ID = ++id;
      job.Link = link;
      job.FileName = "file_from_" + link;
      job.Status = status;
      ASSERT_TRUE(db::Create(*db, job));
    }
  }
  // The rows were written behind the back of the running server, which picks up stored jobs when
  // it starts.
  srv_.Restart();
  const std::string done1 = "1001", done2 = "1002", failed = "1003", added = "1004",
                    paused = "1005";

  const client::Response errors = srv_.Get("/api/download/all?status=error", srv_.Authed());
  EXPECT_EQ(errors.status, 200);
  EXPECT_NE(errors.body.find("id=\"job-" + failed + "\""), std::string::npos);
  for (const std::string& other : {done1, done2, added, paused}) {
    EXPECT_EQ(errors.body.find("id=\"job-" + other + "\""), std::string::npos) << other;
  }
  EXPECT_NE(errors.body.find(">Filtre « En erreur » : 1 téléchargement.</div>"), std::string::npos);
  // A status that the page has no French name for is no error: the filter matches nothing and the
  // notice repeats the word as it was sent.
  const client::Response none = srv_.Get("/api/download/all?status=queued", srv_.Authed());
  EXPECT_NE(none.body.find("class=\"no-jobs\""), std::string::npos);
  EXPECT_NE(none.body.find(">Filtre « queued » : aucun téléchargement.</div>"), std::string::npos);
  EXPECT_EQ(listing().find("job-notice"), std::string::npos);  // no filter, no notice

  // Without an account the whole action is refused, and the failed job must keep its state instead
  // of being half restarted.
  const client::Response refused =
      srv_.Post("/api/download/restart-failed", "", kForm, srv_.Authed());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Aucun compte actif\n");
  EXPECT_TRUE(rowHas(failed, "data-status=\"error\""));

  const client::Response deleted =
      srv_.Post("/api/download/delete-finished", "", kForm, srv_.Authed());
  EXPECT_EQ(deleted.status, 200);
  // The notice counts the deleted jobs and takes the plural for two; the one for a single
  // restarted job further down takes the singular.
  EXPECT_NE(deleted.body.find(">2 téléchargements terminés supprimés.</div>"), std::string::npos);
  EXPECT_EQ(deleted.body.find("id=\"job-" + done1 + "\""), std::string::npos);
  EXPECT_NE(deleted.body.find("id=\"job-" + added + "\""), std::string::npos);
  EXPECT_FALSE(listed(done1));
  EXPECT_FALSE(listed(done2));
  EXPECT_TRUE(rowsOf("https://host.example/done-1").empty());
  // With the finished jobs already gone, a second call deletes nothing and says so. The status
  // sent along filters the list that comes back, which is why the paused job is missing from it.
  const client::Response again =
      srv_.Post("/api/download/delete-finished", "status=added", kForm, srv_.Authed());
  EXPECT_NE(again.body.find(">Aucun téléchargement terminé à supprimer.</div>"), std::string::npos);
  EXPECT_EQ(again.body.find("id=\"job-" + paused + "\""), std::string::npos);  // the filter holds

  storeAccount();
  const client::Response restarted =
      srv_.Post("/api/download/restart-failed", "", kForm, srv_.Authed());
  EXPECT_EQ(restarted.status, 200);
  EXPECT_NE(restarted.body.find(">1 téléchargement en erreur relancé.</div>"), std::string::npos);
  // The 200 comes before the service has answered, so the remote id is waited for. Indexing the
  // first row is fine because only the finished jobs were deleted, and the failed one still has
  // its row.
  ASSERT_TRUE(itest::Eventually(
      [&] { return !rowsOf("https://host.example/failed")[0].RemoteID.empty(); }));
  EXPECT_TRUE(rowHas(failed, "data-status=\"downloading\""));
  // A single submission shows that the added and the paused job were left out of the bulk restart.
  EXPECT_EQ(fake_.Count("/api/v2/downloader/add"), 1u);
  EXPECT_TRUE(rowHas(added, "data-status=\"added\""));
  EXPECT_TRUE(rowHas(paused, "data-status=\"paused\""));

  // The page offers the actions, each asking first, and the filter.
  const std::string page = srv_.Get("/downloads", srv_.Authed()).body;
  for (const std::string want :
       {"hx-post=\"/api/download/delete-finished\"", "hx-post=\"/api/download/restart-failed\"",
        "hx-confirm=\"Supprimer tous les téléchargements terminés ?\"",
        "hx-confirm=\"Relancer tous les téléchargements en erreur ?\"", "name=\"status\""}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(srv_.Get("/api/download/delete-finished", srv_.Authed()).status, 404);  // POST only
  EXPECT_EQ(srv_.Post("/api/download/delete-finished", "", kForm).status, 401);     // guarded
}

// A bare HTTP/1.1 connection to the server, read as it arrives.
class RawConnection {
 public:
  // A failed socket or connect leaves connected_ false. Nothing is thrown; the first Send then
  // returns false, and that is where the test stops.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is tested first, so connect is not called with -1. Port and address were put
    // into network byte order above, as the socket interface expects.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { Close(); }
  // A copy would hold the same descriptor, and both destructors would close it.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(const std::string& text) {
    // With MSG_NOSIGNAL a connection closed by the server makes send fail, where the default would
    // raise SIGPIPE and end the test program. A partly sent request counts as a failure too.
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `text` has arrived or the deadline passes; everything read so far stays.
  bool ReadUntil(const std::string& text, seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything received so far, so a text split over two reads is found, and
    // one that arrived earlier returns at once without reading.
    while (received.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Each wait lasts at most 100 ms, so the deadline is looked at regularly even when the
      // server sends nothing. Without poll, recv could block far beyond the limit.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means that the server closed the connection, a negative value that reading failed.
      // Either way nothing more will come, so there is no point in waiting for the deadline.
      if (n <= 0) return received.find(text) != std::string::npos;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Setting the descriptor to -1 makes a second Close do nothing. The destructor calls Close
    // again after the test has done so, and by then the number could belong to another open file.
    fd_ = -1;
  }

  std::string received;

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(DownloadServer, TheEventStreamSendsNumberedEventsUntilTheClientGoes) {
  const std::string cookie = srv_.LoginCookie();
  RawConnection conn(srv_.Port());
  // The request is written out by hand because the stream has no end of its own to wait for. The
  // empty line after the cookie ends the headers; without it the server would go on waiting for
  // more.
  ASSERT_TRUE(
      conn.Send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"));
  // A blank line ends an event in an event stream, so waiting for the two line feeds makes sure
  // that the third event is complete.
  ASSERT_TRUE(conn.ReadUntil("<p>Message #3</p>\n\n", seconds(15))) << conn.received;
  const std::string& got = conn.received;
  // rfind with position 0 can match only at the very start, so this checks how the response
  // begins.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  for (const std::string header : {"Content-Type: text/event-stream\r\n",
                                   "Cache-Control: no-cache\r\n", "Connection: keep-alive\r\n"}) {
    EXPECT_NE(got.find(header), std::string::npos) << header;
  }
  const auto first = got.find("data: <p>Message #1</p>\n\n");
  const auto second = got.find("data: <p>Message #2</p>\n\n");
  const auto third = got.find("data: <p>Message #3</p>\n\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The message must not be in the log yet; otherwise the wait after the close would be satisfied
  // by an older line.
  EXPECT_EQ(srv_.Stderr().find("Client déconnecté"), std::string::npos);

  conn.Close();
  EXPECT_TRUE(itest::Eventually(
      [&] { return srv_.Stderr().find(" Client déconnecté\n") != std::string::npos; },
      seconds(10)));
  EXPECT_EQ(srv_.Get("/downloads", srv_.Authed()).status, 200);  // the server goes on
}

}  // namespace
