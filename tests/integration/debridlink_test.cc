// Linking Debrid-Link accounts through the settings endpoints of the real server, against the
// fake service: the device-code request, the linking task that stores the account once the user
// confirms, the account listing, the poll status and the removal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "platform/http/http.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;
using debridlink::DebridAccount;

// Posts credentials to a real server process and watches it link an account at the fake service. A
// posted form makes the server request a device code; a background task then polls the token
// endpoint until the fake confirms or refuses, and a confirmed link becomes a row in the database.
// The tests follow this from outside, through page fragments, the server's stderr, the requests
// the fake recorded and the database file. The task runs apart from the request that started it,
// so its effects are awaited with Eventually before exact checks are made. Other tests store
// accounts directly and skip the linking.
constexpr auto kLinkDeadline = std::chrono::seconds(15);
const std::string kForm = "application/x-www-form-urlencoded";

class DebridLinkSettings : public ::testing::Test {
 protected:
  // authed_ is declared last because its headers come from the server, which must already be
  // running.
  DebridLinkSettings() : srv_(options(fake_)), authed_(srv_.Authed()) {}

  static itest::Options options(const fakes::FakeDebridLink& fake) {
    itest::Options o;
    o.env = {{"VARNETTO_DEBRIDLINK_SITE_URL", fake.SiteURL()},
             {"VARNETTO_DEBRIDLINK_API_URL", fake.APIURL()},
             {"VARNETTO_DEBRIDLINK_DIALECT", "described"},
             {"VARNETTO_DEBRIDLINK_CLIENT_ID", "client-id-22"},
             {"VARNETTO_DEBRIDLINK_CLIENT_SECRET", "client-secret-43"}};
    return o;
  }

  // The server's own database file, opened beside it.
  std::unique_ptr<db::Db> database() {
    auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
    EXPECT_TRUE(opened) << opened.error().message;
    // A failed open is recorded above and becomes a null pointer, which accounts() and
    // storeAccount() check before use.
    return opened ? std::move(*opened) : nullptr;
  }

  // Rows come in id order, oldest first. An empty vector can also mean a failed read, but the test
  // has then already been marked as failed.
  std::vector<DebridAccount> accounts() {
    auto db = database();
    if (!db) return {};
    auto rows = db::FindAll<DebridAccount>(*db, "id");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<DebridAccount>{};
  }

  // Writes the row straight into the server's file, with no device code or task involved. The
  // returned account carries the ID given by Create, which RemovalByID relies on.
  DebridAccount storeAccount(const std::string& username) {
    auto db = database();
    DebridAccount account;
    account.Host = "127.0.0.1";
    account.Username = username;
    account.IsActive = true;
    account.AccessToken = "stored-access-token";
    account.RefreshToken = "stored-refresh-token";
    if (db) {
      auto created = db::Create(*db, account);
      EXPECT_TRUE(created) << created.error().message;
    }
    return account;
  }

  client::Response postLink(const std::string& body) {
    return srv_.Post("/roroderevoer/settings", body, kForm, authed_);
  }

  std::string pollStatus() { return srv_.Get("/roroderevoer/poll-status", authed_).body; }

  // How the page's own linking attempt stands, as the page asks it.
  nlohmann::json attempt(const std::string& userCode) {
    const client::Response got =
        srv_.Get("/roroderevoer/link-attempt?code=" + http::QueryEscape(userCode), authed_);
    nlohmann::json answer = nlohmann::json::parse(got.body, nullptr, false);
    // The HTTP status is put into the parsed body, so one object answers for both; a body field of
    // the same name would be replaced.
    answer["status"] = got.status;
    return answer;
  }

  fakes::FakeDebridLink fake_;  // declared first: outlives the server that talks to it
  itest::Server srv_;
  itest::Headers authed_;
};

TEST_F(DebridLinkSettings, LinkingStoresTheAccountOnceTheUserConfirms) {
  EXPECT_EQ(pollStatus(), "{\"success\":false}\n");
  // %40 and %26 decode to @ and &, so the password is s3cr&t!x. Its & must stay part of the value
  // and not split the form.
  const client::Response answer = postLink("username=alice%40example&password=s3cr%26t!x");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("USER-1"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("href=\"" + fake_.SiteURL() + "/device\""), std::string::npos);
  // The page follows this attempt by its user code.
  EXPECT_NE(answer.body.find("data-user-code=\"USER-1\""), std::string::npos);
  const nlohmann::json pending = attempt("USER-1");
  EXPECT_EQ(pending["status"], 200);
  EXPECT_EQ(pending["state"], "pending");
  ASSERT_TRUE(pending["expiresIn"].is_number_integer()) << pending.dump();
  // The remaining time counts down, so the answer may be 900 or a little less; the lower bound
  // leaves about twenty seconds for a slow machine.
  EXPECT_LE(pending["expiresIn"].get<int>(), 900);
  EXPECT_GT(pending["expiresIn"].get<int>(), 880);
  // No attempt has been given this code, so it is unknown and not pending.
  EXPECT_EQ(attempt("USER-2")["status"], 404);

  const auto requests = fake_.Requests("/api/oauth/device/code");
  ASSERT_EQ(requests.size(), 1u);
  // The values are decoded from the browser's form and encoded afresh: the ! that arrived bare
  // leaves as %21. The keys are in alphabetical order and the client secret is not sent.
  EXPECT_EQ(requests[0].body,
            "client_id=client-id-22&grant_type=password&password=s3cr%26t%21x"
            "&scope=get.post.downloader+get.post.seedbox+get.account&username=alice%40example");

  // The task polls while the code is pending and stores nothing.
  ASSERT_TRUE(
      itest::Eventually([&] { return fake_.Count("/api/oauth/token") >= 2; }, kLinkDeadline));
  EXPECT_TRUE(accounts().empty());
  EXPECT_EQ(pollStatus(), "{\"success\":false}\n");
  // Polls carry the device code, not the user code shown on the page.
  for (const auto& poll : fake_.Requests("/api/oauth/token")) {
    EXPECT_EQ(poll.body,
              "client_id=client-id-22&code=device-1"
              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  }

  fake_.Confirm();
  ASSERT_TRUE(
      itest::Eventually([&] { return pollStatus() == "{\"success\":true}\n"; }, kLinkDeadline));
  // Waited for separately, since the stored account can be visible before the attempt's own state
  // changes.
  ASSERT_TRUE(itest::Eventually([&] { return attempt("USER-1")["state"] == "linked"; }));
  const auto stored = accounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Username, "alice@example");
  EXPECT_EQ(stored[0].Host, "127.0.0.1");
  // The password serves the device-code request and is not kept with the account.
  EXPECT_EQ(stored[0].Password, "");
  EXPECT_TRUE(stored[0].IsActive);
  EXPECT_EQ(stored[0].AccessToken, "access-2");
  EXPECT_EQ(stored[0].RefreshToken, "refresh-2");
  EXPECT_TRUE(stored[0].ExpiresAt.After(stored[0].CreatedAt));

  // The log line may follow the stored row, so it is awaited before the whole log is copied and
  // searched.
  ASSERT_TRUE(itest::Eventually(
      [&] { return srv_.Stderr().find("[OAuth2] Compte sauvegardé\n") != std::string::npos; }));
  const std::string log = srv_.Stderr();
  EXPECT_NE(log.find("[DEBUG] Envoi device_code avec :\n"), std::string::npos);
  EXPECT_NE(log.find("username: alice@example\n"), std::string::npos);
  // The decoded password s3cr&t!x has 8 characters; its length is logged, and the check below
  // makes sure its text is not.
  EXPECT_NE(log.find("password (len): 8\n"), std::string::npos);
  EXPECT_EQ(log.find("s3cr&t!x"), std::string::npos);
  EXPECT_EQ(log.find("access-2"), std::string::npos);

  // The account shows in both fragments, without its tokens.
  for (const std::string path : {"/roroderevoer/table-refresh", "/roroderevoer/settings"}) {
    SCOPED_TRACE(path);
    const client::Response page = srv_.Get(path, authed_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("alice@example"), std::string::npos);
    // The first account in a new database has id 1.
    EXPECT_NE(page.body.find("/roroderevoer/settings/delete?id=1"), std::string::npos);
    EXPECT_EQ(page.body.find("access-2"), std::string::npos);
    EXPECT_EQ(page.body.find("refresh-2"), std::string::npos);
  }
}

TEST_F(DebridLinkSettings, RefusedDeviceCodeIsReportedAndStartsNoTask) {
  fake_.FailNext("/api/oauth/device/code", 401, R"({"error":"badCredentials"})");
  const client::Response answer = postLink("username=alice&password=wrong");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            "Erreur OAuth: device code request failed: {\"error\":\"badCredentials\"}\n");
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
  // The log is written by its own thread: the line may come just after the answer.
  EXPECT_TRUE(itest::Eventually([&] {
    return srv_.Stderr().find(
               "[OAuth2] Erreur device_code: device code request failed: "
               "{\"error\":\"badCredentials\"}\n") != std::string::npos;
  })) << srv_.Stderr();
  // A task would poll within its one-second interval; a later request proves none did.
  ASSERT_EQ(postLink("username=bob&password=x").status, 200);
  ASSERT_TRUE(
      itest::Eventually([&] { return fake_.Count("/api/oauth/token") >= 1; }, kLinkDeadline));
  for (const auto& poll : fake_.Requests("/api/oauth/token")) {
    EXPECT_NE(poll.body.find("code=device-"), std::string::npos);
  }
  EXPECT_EQ(fake_.Requests("/api/oauth/device/code").size(), 2u);
}

TEST_F(DebridLinkSettings, FailedPollIsLoggedAndStoresNothing) {
  fake_.FailNext("/api/oauth/token", 400, R"({"error":"access_denied"})");
  ASSERT_EQ(postLink("username=alice&password=pw").status, 200);
  ASSERT_TRUE(itest::Eventually(
      [&] {
        return srv_.Stderr().find(
                   "[OAuth2] Polling échoué: device auth failed: "
                   "{\"error\":\"access_denied\"}\n") != std::string::npos;
      },
      kLinkDeadline));
  EXPECT_TRUE(accounts().empty());
  // A refusal ends the task at its first poll, unlike the pending answer, after which it asks
  // again.
  EXPECT_EQ(fake_.Count("/api/oauth/token"), 1u);
  // The page hears why, not "waiting" for ever; the described poll answer stays as it was.
  const nlohmann::json failed = attempt("USER-1");
  EXPECT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["reason"], "La liaison a été refusée sur Debrid-Link.");
  EXPECT_EQ(pollStatus(), "{\"success\":false}\n");
}

TEST_F(DebridLinkSettings, MissingDeviceCodeTemplateStillLinks) {
  // Removed while the server runs, so that drawing the page fails after the device code has been
  // obtained.
  fs::remove(srv_.Dir() / "templates" / "oauth_device_code.pages.tmpl");
  const client::Response answer = postLink("username=carol&password=pw");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("oauth_device_code"), std::string::npos) << answer.body;
  // The 500 concerns only the page. The linking task was started all the same, so confirming the
  // code still stores the account.
  fake_.Confirm();
  ASSERT_TRUE(itest::Eventually([&] { return accounts().size() == 1; }, kLinkDeadline));
  EXPECT_EQ(accounts()[0].Username, "carol");
}

TEST_F(DebridLinkSettings, SettingsAnswerByMethod) {
  struct Case {
    std::string method, target, body;
    long status;
    std::string exact;  // exact body, "*" for a page
  };
  // Only GET gives a page and only POST reads the form; PUT and DELETE answer 200 with an empty
  // body. The malformed forms are a bad escape in the body, a cut-off escape in the query beside a
  // good body, and a semicolon used as separator.
  const Case cases[] = {
      {"GET", "/roroderevoer/settings", "", 200, "*"},
      {"PUT", "/roroderevoer/settings", "username=a&password=b", 200, ""},
      {"DELETE", "/roroderevoer/settings", "", 200, ""},
      {"POST", "/roroderevoer/settings", "username=%zz&password=b", 400, "Form invalide\n"},
      {"POST", "/roroderevoer/settings?x=%4", "username=a", 400, "Form invalide\n"},
      {"POST", "/roroderevoer/settings", "username=a;b=c", 400, "Form invalide\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    itest::Headers headers = authed_;
    headers.emplace_back("Content-Type", kForm);
    const client::Response answer = srv_.Do(c.method, c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.exact != "*") {
      EXPECT_EQ(answer.body, c.exact);
    }
  }
  const client::Response page = srv_.Get("/roroderevoer/settings", authed_);
  EXPECT_NE(page.body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  EXPECT_NE(page.body.find("Aucun compte"), std::string::npos);
  // None of the cases reached the service, not even the PUT that carried a username and password.
  EXPECT_TRUE(fake_.Requests().empty());
}

// The body is read as a form only under the URL-encoded media type itself; a body of another
// type is not a form, so it can neither be malformed nor give the credentials.
TEST_F(DebridLinkSettings, BodyIsAFormOnlyUnderTheFormMediaType) {
  struct Case {
    std::string contentType;
    long status;
    std::string sentUsername;  // "" when no device code may be requested
  };
  const Case cases[] = {
      {"Application/X-WWW-Form-Urlencoded ; charset=UTF-8", 400, ""},
      {"text/plain; note=application/x-www-form-urlencoded", 200, "username=bob"},
      {"application/x-www-form-urlencoded-extra", 200, "username=bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    fake_.ClearRequests();
    itest::Headers headers = authed_;
    headers.emplace_back("Content-Type", c.contentType);
    const client::Response answer =
        srv_.Do("POST", "/roroderevoer/settings?username=bob&password=pw", "username=%zz", headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto requests = fake_.Requests("/api/oauth/device/code");
    if (c.sentUsername.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(requests[0].body.ends_with("&" + c.sentUsername)) << requests[0].body;
    }
  }
}

TEST_F(DebridLinkSettings, AccountsAreListedNewestFirst) {
  for (const std::string name : {"first", "second", "third"}) storeAccount(name);
  EXPECT_EQ(pollStatus(), "{\"success\":true}\n");
  const std::string table = srv_.Get("/roroderevoer/table-refresh", authed_).body;
  const std::size_t third = table.find("third");
  const std::size_t second = table.find("second");
  const std::size_t first = table.find("first");
  // Checking one position is enough: npos is the largest size_t, so a missing "second" or "third"
  // would fail one of the comparisons below.
  ASSERT_NE(first, std::string::npos) << table;
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  EXPECT_EQ(table.find("stored-access-token"), std::string::npos);
}

TEST_F(DebridLinkSettings, RemovalByID) {
  const DebridAccount kept = storeAccount("kept");
  const DebridAccount removed = storeAccount("removed");
  struct Case {
    std::string method, query;
    long status;
    std::string body;  // exact
  };
  const std::string seeOther = "<a href=\"/roroderevoer/settings\">See Other</a>.\n";
  // An id is plain decimal digits that fit in 64 unsigned bits: signs and fractions are refused,
  // and so is 18446744073709551616, one above the maximum. The maximum itself is accepted and,
  // like 999, matches no account, yet still redirects. Leading zeros are allowed, so the last case
  // is the one that removes a row. Only the GET redirect has a body.
  const Case cases[] = {
      {"GET", "", 400, "ID manquant\n"},
      {"GET", "?id=", 400, "ID manquant\n"},
      {"POST", "?id=abc", 400, "ID invalide\n"},
      {"GET", "?id=-1", 400, "ID invalide\n"},
      {"GET", "?id=+1", 400, "ID invalide\n"},
      {"GET", "?id=1.0", 400, "ID invalide\n"},
      {"GET", "?id=18446744073709551616", 400, "ID invalide\n"},
      {"GET", "?id=18446744073709551615", 303, seeOther},
      {"DELETE", "?id=999", 303, ""},
      {"POST", "?id=000" + std::to_string(removed.ID), 303, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    const client::Response answer =
        srv_.Do(c.method, "/roroderevoer/settings/delete" + c.query, "", authed_);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 303) {
      EXPECT_EQ(answer.Header("Location"), "/roroderevoer/settings");
    }
  }
  const auto left = accounts();
  ASSERT_EQ(left.size(), 1u);
  // The account that no case named is still there, so the ids without a match removed nothing.
  EXPECT_EQ(left[0].ID, kept.ID);
}

// The answer is kept between polls, yet a link stored by the task and a removal on the settings
// page each show in the very next answer.
TEST_F(DebridLinkSettings, PollStatusShowsEachLinkAndRemovalAtTheNextRequest) {
  EXPECT_EQ(pollStatus(), "{\"success\":false}\n");
  EXPECT_EQ(pollStatus(), "{\"success\":false}\n");
  ASSERT_EQ(postLink("username=alice&password=pw").status, 200);
  fake_.Confirm();
  ASSERT_TRUE(itest::Eventually(
      [&] { return srv_.Stderr().find("[OAuth2] Compte sauvegardé\n") != std::string::npos; },
      kLinkDeadline));
  EXPECT_EQ(pollStatus(), "{\"success\":true}\n");
  EXPECT_EQ(pollStatus(), "{\"success\":true}\n");

  const auto linked = accounts();
  ASSERT_EQ(linked.size(), 1u);
  const client::Response removed =
      srv_.Get("/roroderevoer/settings/delete?id=" + std::to_string(linked[0].ID), authed_);
  ASSERT_EQ(removed.status, 303);
  EXPECT_EQ(pollStatus(), "{\"success\":false}\n");
}

TEST_F(DebridLinkSettings, EndpointsSitBehindTheGuard) {
  for (const std::string path :
       {"/roroderevoer/settings", "/roroderevoer/poll-status", "/roroderevoer/table-refresh",
        "/roroderevoer/settings/delete?id=1", "/roroderevoer/link-attempt?code=USER-1"}) {
    SCOPED_TRACE(path);
    // Sent without the login headers. The list includes the removal and the link-attempt lookup,
    // so neither can be reached without a login.
    EXPECT_EQ(srv_.Get(path).status, 401);
  }
}

}  // namespace
