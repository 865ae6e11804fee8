// The server against the fake Debrid-Link service in each dialect it speaks: a job's whole
// life, the service's coded errors on the page, the pages of the v2 listing, refresh answers
// without a refresh token, and the setting itself.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

namespace {

using fakes::Dialect;
using std::chrono::seconds;

constexpr const char* kForm = "application/x-www-form-urlencoded";
const std::string kBadTokenMessage = "Jeton Debrid-Link refusé : reliez de nouveau le compte";

std::string settingOf(Dialect dialect) { return dialect == Dialect::V2 ? "v2" : "described"; }

class DialectServer : public ::testing::TestWithParam<Dialect> {
 protected:
  DialectServer()
      : fake_(GetParam()),
        srv_(itest::Options{{{"VARNETTO_DEBRIDLINK_SITE_URL", fake_.SiteURL()},
                             {"VARNETTO_DEBRIDLINK_API_URL", fake_.APIURL()},
                             {"VARNETTO_DEBRIDLINK_DIALECT", settingOf(GetParam())},
                             {"VARNETTO_DEBRIDLINK_REMOVE_DONE", "1"}}}) {}

  bool v2() const { return GetParam() == Dialect::V2; }
  std::string addPath() const { return "/api/v2/downloader/add"; }
  std::string refreshPath() const { return v2() ? "/api/oauth/token" : "/api/v2/oauth/token"; }

  std::unique_ptr<db::Db> openDB() {
    auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  // Links an active account straight into the server's database; its access token expires
  // `expiresIn` seconds from now.
  void storeAccount(std::int64_t expiresIn = 3600) {
    auto db = openDB();
    ASSERT_NE(db, nullptr);
    const auto [access, refresh] = fake_.IssueTokens();
    debridlink::DebridAccount account;
    account.Host = "127.0.0.1";
    account.Username = "someone";
    account.IsActive = true;
    account.AccessToken = access;
    account.RefreshToken = refresh;
    account.ExpiresAt = timefmt::Time::Now().AddSeconds(expiresIn);
    const Status created = db::Create(*db, account);
    ASSERT_TRUE(created) << created.error().message;
  }

  // Whether job `id`'s stored row has the display speed `speed` (the page shows only a
  // measured one).
  bool speedIs(const std::string& id, const std::string& speed) {
    auto db = openDB();
    if (db == nullptr) return false;
    auto row = db::First<download::DownloadJob>(*db, "id = ?", {db::Value(std::stoll(id))});
    return row && row->Speed == speed;
  }
  debridlink::DebridAccount storedAccount() {
    auto db = openDB();
    if (db == nullptr) return {};
    auto accounts = db::FindAll<debridlink::DebridAccount>(*db);
    EXPECT_TRUE(accounts && accounts->size() == 1u);
    return accounts && !accounts->empty() ? accounts->front() : debridlink::DebridAccount{};
  }

  // Adds a job for `link` and gives its id ("" when the answer does not list it).
  std::string addJob(const std::string& link) {
    const std::string html =
        srv_.Post("/api/download/add", "link=" + http::QueryEscape(link) + "&path_id=1", kForm,
                  srv_.Authed())
            .body;
    const auto file = html.find(">" + link + "</p>");  // the full link under the job's title
    const std::string attribute = "data-job-id=\"";
    const auto at = file == std::string::npos ? file : html.rfind(attribute, file);
    if (at == std::string::npos) return "";
    const auto from = at + attribute.size();
    return html.substr(from, html.find('"', from) - from);
  }
  long start(const std::string& id) {
    return srv_.Post("/api/download/start/" + id, "", kForm, srv_.Authed()).status;
  }
  // The row of job `id` in the current listing.
  std::string jobRow(const std::string& id) {
    const std::string html = srv_.Get("/api/download/all", srv_.Authed()).body;
    const auto at = html.find("id=\"job-" + id + "\"");
    if (at == std::string::npos) return "";
    return html.substr(at, html.find("</tr>", at) - at);
  }
  bool rowHas(const std::string& id, const std::string& text) {
    return jobRow(id).find(text) != std::string::npos;
  }
  bool eventuallyStatus(const std::string& id, const std::string& status) {
    return itest::Eventually([&] { return rowHas(id, "data-status=\"" + status + "\""); },
                             seconds(10));
  }
  // The service's only link, once the start has handed it over.
  std::string remoteLink() {
    std::vector<std::string> links;
    itest::Eventually([&] { return !(links = fake_.LinkIDs()).empty(); });
    return links.size() == 1 ? links.front() : "";
  }

  fakes::FakeDebridLink fake_;
  itest::Server srv_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, DialectServer,
                         ::testing::Values(Dialect::Described, Dialect::V2),
                         [](const auto& info) { return settingOf(info.param); });

TEST_P(DialectServer, AJobLivesFromAddToRemoval) {
  storeAccount();
  const std::string id = addJob("https://host.example/whole-life.mkv");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(start(id), 204);
  ASSERT_TRUE(eventuallyStatus(id, "downloading"));
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(id, "~1.4 MB/s"); }, seconds(10)));
  const std::string link = remoteLink();
  ASSERT_FALSE(link.empty());
  // v2 names the file, and the page shows that name; the described service gives no name, so
  // the page titles the job by its link's last segment.
  EXPECT_TRUE(rowHas(id, v2() ? ">" + link + ".bin<" : ">whole-life.mkv<"));

  ASSERT_TRUE(fake_.SetLinkStatus(link, "downloaded"));
  ASSERT_TRUE(eventuallyStatus(id, "downloaded"));
  EXPECT_TRUE(itest::Eventually([&] { return rowHas(id, "href=\"/stream/" + id + "\""); }));
  const client::Response page = srv_.Get("/stream/" + id, srv_.Authed());
  EXPECT_EQ(page.status, 200);
  const std::string src =
      v2() ? fake_.SiteURL() + "/dl/" + link : fake_.SiteURL() + "/stream/transcode-file-" + link;
  EXPECT_NE(page.body.find("<source src=\"" + src + "\" type=\"video/mp4\">"), std::string::npos)
      << page.body;

  // v2 copies the file into the job's save path first, and removes the link only then (as
  // VARNETTO_DEBRIDLINK_REMOVE_DONE asks here). A ".bin" is no film: copied, not in the library.
  if (v2()) {
    ASSERT_TRUE(itest::Eventually([&] { return rowHas(id, "data-copy=\"copied\""); }, seconds(20)));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(srv_.Dir() / "upload/Film" / (link + ".bin"), ec),
              1048576u);
  }
  ASSERT_TRUE(itest::Eventually([&] { return fake_.LinkIDs().empty(); }));
  const std::string removal =
      v2() ? "/api/v2/downloader/" + link + "/remove" : "/api/v2/downloader/links";
  std::size_t removals = 0;
  for (const auto& r : fake_.Requests(removal)) removals += r.method == "DELETE" ? 1 : 0;
  EXPECT_EQ(removals, 1u);
  // The v2 listing and removal never touch the described paths, nor files or transcodes.
  if (v2()) {
    EXPECT_EQ(fake_.Count("/api/v2/downloader/links"), 0u);
    EXPECT_EQ(fake_.Count("/api/v2/files/" + link), 0u);
    EXPECT_EQ(fake_.Count("/api/v2/stream/transcode"), 0u);
  }
}

// The service's code reaches the page as a French message; a new start clears it again.
TEST_P(DialectServer, AnEnvelopedErrorIsShownAsItsMessageUntilTheNextStart) {
  storeAccount();
  fake_.FailNext(addPath(), 401, R"({"success":false,"error":"badToken"})");
  const std::string id = addJob("https://host.example/refused");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(start(id), 204);
  ASSERT_TRUE(eventuallyStatus(id, "error"));
  EXPECT_TRUE(rowHas(id, "Jeton Debrid-Link refusé : reliez de nouveau le compte")) << jobRow(id);
  EXPECT_FALSE(rowHas(id, "HTTP error"));

  EXPECT_EQ(start(id), 204);
  ASSERT_TRUE(eventuallyStatus(id, "downloading"));
  EXPECT_FALSE(rowHas(id, "job-error")) << jobRow(id);
}

// A refresh answer without "refresh_token" keeps the stored one, so every later refresh still
// works: here each call refreshes first, and the service accepts only tokens it handed out.
TEST_P(DialectServer, ARefreshWithoutRefreshTokenKeepsTheStoredOne) {
  fake_.RequireIssuedTokens(true);
  fake_.SetRefreshOmitsRefreshToken(true);
  fake_.SetTokenExpiresIn(-60);
  storeAccount(-60);
  const std::string stored = storedAccount().RefreshToken;
  const std::string id = addJob("https://host.example/refreshed.mkv");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(start(id), 204);
  const std::string link = remoteLink();
  ASSERT_FALSE(link.empty());
  ASSERT_TRUE(fake_.SetLinkStatus(link, "downloaded"));
  ASSERT_TRUE(eventuallyStatus(id, "downloaded")) << jobRow(id);
  EXPECT_GE(fake_.Count(refreshPath()), 2u);
  for (const auto& refresh : fake_.Requests(refreshPath())) {
    EXPECT_NE(refresh.body.find("&refresh_token=" + stored), std::string::npos) << refresh.body;
  }
  EXPECT_EQ(storedAccount().RefreshToken, stored);
}

class V2Server : public DialectServer {};
INSTANTIATE_TEST_SUITE_P(V2, V2Server, ::testing::Values(Dialect::V2),
                         [](const auto& info) { return settingOf(info.param); });

// The job's link sits on the second page of the listing: the status task follows the pages.
TEST_P(V2Server, ALinkOnTheSecondPageIsFound) {
  fake_.SetPageSize(1);
  fake_.AddLinkDirect("https://host.example/someone-else", "downloading");
  storeAccount();
  const std::string id = addJob("https://host.example/second-page.mkv");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(start(id), 204);
  ASSERT_TRUE(itest::Eventually([&] { return fake_.LinkIDs().size() == 2u; }));
  const std::string link = fake_.LinkIDs().back();
  ASSERT_TRUE(itest::Eventually([&] { return speedIs(id, "~1.4 MB/s"); }, seconds(10)));
  ASSERT_TRUE(fake_.SetLinkStatus(link, "downloaded"));
  ASSERT_TRUE(eventuallyStatus(id, "downloaded"));
  bool askedSecondPage = false;
  for (const auto& r : fake_.Requests("/api/v2/downloader/list")) {
    askedSecondPage = askedSecondPage || r.target.ends_with("?page=1");
  }
  EXPECT_TRUE(askedSecondPage);
}

TEST(DialectSetting, AnUnknownDialectEndsTheStart) {
  itest::Server srv(itest::Options{{{"VARNETTO_DEBRIDLINK_DIALECT", "v3"}}, true, false});
  const itest::RunResult run = srv.Run({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("VARNETTO_DEBRIDLINK_DIALECT: unknown dialect \"v3\" (described or v2)"),
            std::string::npos)
      << run.err;
}

}  // namespace
