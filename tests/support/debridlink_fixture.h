// debridlink_fixture: what the tests of the debridlink unit share: a migrated database in a
// fresh temporary directory, a fake service, settings pointing at it, and a clock that the test
// moves (a wait advances it at once and is recorded).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.h"
#include "debridlink/account_store.h"
#include "debridlink/client.h"
#include "debridlink/records.h"
#include "platform/config/config.h"
#include "tests/fakes/fake_debridlink.h"

namespace debridlink::testing {

// A clock for one test thread: waits are recorded and move the time on without sleeping.
struct ManualClock {
  timefmt::Time now = timefmt::Time::FromUnix(1750000000, 7200);
  std::vector<std::int64_t> waits;  // seconds, in order

  Clock AsClock() {
    return Clock{[this] { return now; },
                 [this](std::chrono::seconds d, std::stop_token stop) {
                   if (stop.stop_requested()) return false;
                   waits.push_back(d.count());
                   now = now.AddSeconds(d.count());
                   return true;
                 }};
  }
};

// Runs an operation on a client and gives its error text ("" on success).
using Operation = std::function<std::string(Client&)>;

template <class R>
std::string errorOf(const R& result) {
  return result ? "" : result.error().message;
}

// An operation and the one request it sends: method, target (query included) and body.
struct RequestCase {
  std::string name;
  Operation run;
  std::string method, target, body;
};

// The fake speaks `dialect`, and the clients the fixture makes speak it too.
template <fakes::Dialect dialect>
class ServiceTestOf : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ =
        (std::filesystem::temp_directory_path() / "debridlink-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    auto opened = db::Open((dir_ / "test.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    auto migrated = db::Migrate(*db_, db::SchemasOf<debridlink::DebridAccount>());
    ASSERT_TRUE(migrated) << migrated.error().message;
    settings_.clientID = "client-id";
    settings_.clientSecret = "client secret&more";
    settings_.siteBaseURL = fake_.SiteURL();
    settings_.apiBaseURL = fake_.APIURL();
    settings_.debridLinkDialect = dialect == fakes::Dialect::V2
                                      ? config::DebridLinkDialect::V2
                                      : config::DebridLinkDialect::Described;
  }

  void TearDown() override {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  AccountStore accounts() { return AccountStore(*db_); }

  Client newClient() {
    Client client = NewClient(*db_, settings_);
    client.SetClock(clock_.AsClock());
    return client;
  }

  // A stored account whose token expires `expiresIn` seconds after the test clock's now.
  DebridAccount storedAccount(std::int64_t expiresIn, std::string access = "access-old",
                              std::string refresh = "refresh-old") {
    DebridAccount account;
    account.Host = "127.0.0.1";
    account.Username = "alice";
    account.IsActive = true;
    account.AccessToken = std::move(access);
    account.RefreshToken = std::move(refresh);
    account.ExpiresAt = clock_.now.AddSeconds(expiresIn);
    auto created = db::Create(*db_, account);
    EXPECT_TRUE(created) << created.error().message;
    return account;
  }

  // The client with a stored account that is valid for an hour.
  Client clientWithAccount() {
    Client client = newClient();
    client.SetAccount(storedAccount(3600));
    return client;
  }

  // Runs each case on a fresh client with a valid token: it succeeds and sends its one
  // request, with the bearer token and the JSON content type, and no body when it has none.
  void expectOneRequestEach(const std::vector<RequestCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fake_.ClearRequests();
      Client client = clientWithAccount();
      EXPECT_EQ(c.run(client), "");
      const auto requests = fake_.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, c.method);
      EXPECT_EQ(requests[0].target, c.target);
      EXPECT_EQ(requests[0].body, c.body);
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-old");
      EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
      if (c.body.empty()) {
        EXPECT_EQ(requests[0].header("Content-Length"), "");
      }
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::Db> db_;
  fakes::FakeDebridLink fake_{dialect};
  config::Settings settings_;
  ManualClock clock_;
};

using ServiceTest = ServiceTestOf<fakes::Dialect::Described>;
using V2ServiceTest = ServiceTestOf<fakes::Dialect::V2>;

}  // namespace debridlink::testing
