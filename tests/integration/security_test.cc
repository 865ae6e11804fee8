// What the server does because its clients are browsers: the security headers on every kind of
// answer, and the refusal of state-changing requests that a browser marks as cross-site.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "models/models.h"
#include "route/route.h"
#include "tests/integration/fixture.h"

namespace {

const std::string kPolicy = "default-src 'self'; frame-ancestors 'none'";

TEST(SecurityHeaders, OnEveryKindOfAnswer) {
  itest::Server srv;
  const itest::Headers authed = srv.Authed();
  struct Case {
    std::string name, target;
    bool withCookie;
    long status;
  };
  const Case cases[] = {
      {"login page", "/login", false, 200},
      {"protected page", "/dashboard", true, 200},
      {"fragment", "/library", true, 200},
      {"asset", "/templates/assets/app.css", false, 200},
      {"missing asset", "/templates/assets/nothing.css", false, 404},
      {"unknown route", "/no/such/page", false, 404},
      {"guard refusal", "/dashboard", false, 401},
      {"redirect to the login page", "/", false, 302},
      {"canonical-path redirect", "/templates//assets/app.css", false, 301},
      {"JSON answer", "/api/user/all/", true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Response res = srv.Get(c.target, c.withCookie ? authed : itest::Headers{});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.Header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res.Header("Content-Security-Policy"), kPolicy);
  }
}

// Every route that changes state, each with a request that would do its work if it came from
// our own pages, refused when a browser marks it cross-site; the data stays as it was.
class CrossSite : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_ = srv_.Authed();
    auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
    ASSERT_TRUE(opened);
    db_ = std::move(opened).value();
    debridlink::DebridAccount account;
    account.Host = "debrid-link.com";
    account.Username = "linked";
    account.IsActive = true;
    ASSERT_TRUE(db::Create(*db_, account));
    accountID_ = std::to_string(account.ID);
    ASSERT_EQ(srv_.CreateUser("victim@example.com", "victim password", "victim"), 0);
    victimID_ = std::to_string(
        db::First<models::User>(*db_, "email = ?", {db::Value("victim@example.com")})->ID);
    pathID_ = std::to_string(db::FindAll<models::PathDownload>(*db_)->front().ID);
    const client::Response added =
        srv_.Post("/api/download/add", "link=https%3A%2F%2Fhost.example%2Ff.mkv&path_id=" + pathID_,
                  "application/x-www-form-urlencoded", cookie_);
    ASSERT_EQ(added.status, 200) << added.body;
    const std::size_t at = added.body.find("data-job-id=\"");
    ASSERT_NE(at, std::string::npos) << added.body;
    jobID_ = added.body.substr(at + 13, added.body.find('"', at + 13) - at - 13);
  }

  // What a cross-site request could have changed.
  std::string snapshot() {
    std::string s;
    for (const std::string target :
         {"/api/user/all/", "/api/pathDownload/all/", "/api/download/all"}) {
      s += srv_.Get(target, cookie_).body;
    }
    const auto accounts = db::Count<debridlink::DebridAccount>(*db_, "", {});
    s += accounts ? std::to_string(*accounts) : "no count";
    return s;
  }

  itest::Server srv_;
  itest::Headers cookie_;
  std::unique_ptr<db::Db> db_;
  std::string accountID_, victimID_, pathID_, jobID_;
};

TEST_F(CrossSite, StateChangingRoutesRefuseCrossSiteRequests) {
  struct Case {
    std::string method, target, body, contentType;
  };
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"POST", "/api/login", R"({"email":"admin@example.com","password":"correct horse"})", json},
      {"POST", "/api/user/create", R"({"email":"evil@example.com","password":"x"})", json},
      {"PUT", "/api/user/update/" + victimID_, R"({"email":"evil@example.com"})", json},
      {"DELETE", "/api/user/delete/" + victimID_, "", json},
      {"POST", "/api/pathDownload/create", R"({"path":"upload/evil","pathName":"evil"})", json},
      // A text/plain body needs no preflight: a foreign page can send it with a plain form.
      {"POST", "/api/pathDownload/create", R"({"path":"upload/evil2","pathName":"e"})",
       "text/plain"},
      {"PUT", "/api/pathDownload/update/" + pathID_, R"({"path":"upload/moved"})", json},
      {"DELETE", "/api/pathDownload/delete/" + pathID_, "", json},
      {"POST", "/api/download/add", "link=https%3A%2F%2Fevil.example%2Fx&path_id=" + pathID_, form},
      {"POST", "/api/download/start/" + jobID_, "", form},
      {"POST", "/api/download/pause/" + jobID_, "", form},
      {"POST", "/api/download/resume/" + jobID_, "", form},
      {"DELETE", "/api/download/delete/" + jobID_, "", form},
      {"POST", "/roroderevoer/settings", "username=evil&password=evil", form},
      {"GET", "/roroderevoer/settings/delete?id=" + accountID_, "", ""},
      {"POST", "/roroderevoer/settings/delete?id=" + accountID_, "", form},
      {"GET", "/api/scan/" + pathID_, "", ""},
      {"POST", "/validate-path", R"({"path":"upload"})", json},
      {"POST", "/logout", "", form},
  };
  const itest::Headers marks[] = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "https://evil.example"}},
      {{"Origin", "http://127.0.0.1:" + std::to_string(srv_.Port() + 1)}},
      {{"Origin", "null"}},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    for (const itest::Headers& mark : marks) {
      SCOPED_TRACE(c.method + " " + c.target + " with " + mark[0].first + ": " + mark[0].second);
      itest::Headers headers = cookie_;
      headers.insert(headers.end(), mark.begin(), mark.end());
      if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
      const client::Response res = srv_.Do(c.method, c.target, c.body, headers);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "Requête intersite refusée\n");
      EXPECT_EQ(itest::SetCookieValue(res, "token"), "");
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(srv_.Get("/dashboard", cookie_).status, 200);  // the session was not ended

  // From our own pages (Origin equal to Host, or a script sending neither header) the same
  // requests go through to their handlers.
  // The logout comes last: it ends the session the others use.
  const itest::Headers ownPage = {{"Origin", srv_.BaseURL()}, {"Sec-Fetch-Site", "same-origin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from our own page");
    if (c.target == "/logout") {
      EXPECT_NE(snapshot(), before);
    }
    itest::Headers headers = cookie_;
    headers.insert(headers.end(), ownPage.begin(), ownPage.end());
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    EXPECT_NE(srv_.Do(c.method, c.target, c.body, headers).status, 403);
  }
}

// A sibling subdomain is "same-site" to the browser: its <img> must not delete an account or
// start a scan. A typed address ("none") and our own pages ("same-origin") still can.
TEST_F(CrossSite, StateChangingGetsComeOnlyFromThisOrigin) {
  const std::string before = snapshot();
  for (const std::string& target :
       {"/roroderevoer/settings/delete?id=" + accountID_, "/api/scan/" + pathID_}) {
    for (const char* site : {"same-site", "Same-Site", "cross-site", "unheard-of"}) {
      SCOPED_TRACE(target + " from " + std::string(site));
      const client::Response res =
          srv_.Get(target, {cookie_[0], {"Sec-Fetch-Site", site}, {"Sec-Fetch-Dest", "image"}});
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "Requête intersite refusée\n");
    }
  }
  EXPECT_EQ(snapshot(), before);
  const client::Response typed = srv_.Get("/roroderevoer/settings/delete?id=" + accountID_,
                                          {cookie_[0], {"Sec-Fetch-Site", "none"}});
  EXPECT_NE(typed.status, 403);
  EXPECT_NE(snapshot(), before);
}

TEST_F(CrossSite, ReadingRoutesStayOpenToLinksFromOtherSites) {
  // A link from another site to one of our pages is an ordinary navigation.
  const itest::Headers headers = {
      cookie_[0], {"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://elsewhere.example"}};
  for (const std::string target : {"/dashboard", "/downloads", "/api/user/all/", "/login"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(srv_.Get(target, headers).status, 200);
  }
}

// Every route of the table, so that a route added later is covered too: a cross-site request
// by any method but GET and HEAD is refused, and so is a GET of the two routes that change
// state. (A cross-site GET of any other route is an ordinary link: see above.)
TEST(CrossSiteTable, EveryRouteThatCanChangeStateRefusesCrossSiteRequests) {
  itest::Server srv;
  const itest::Headers cookie = srv.Authed();
  const std::set<std::string_view> changingGets = {"/roroderevoer/settings/delete",
                                                   "/api/scan/{id}"};
  for (const route::Route& route : route::Routes()) {
    std::string path(route.pattern);
    if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "1");
    if (route.prefix) path += "app.css";
    std::vector<std::string> methods;
    if (route.method.empty()) {
      methods = {"GET", "POST", "PUT", "DELETE"};
    } else {
      methods = {std::string(route.method)};
    }
    for (const std::string& method : methods) {
      const bool changes =
          (method != "GET" && method != "HEAD") || changingGets.contains(route.pattern);
      if (!changes) continue;
      SCOPED_TRACE(method + " " + path);
      itest::Headers headers = cookie;
      headers.emplace_back("Sec-Fetch-Site", "cross-site");
      const client::Response res = srv.Do(method, path, "", headers);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "Requête intersite refusée\n");
    }
  }
}

}  // namespace
