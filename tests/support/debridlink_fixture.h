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
#include "tests/support/fake_clock.h"
#include "tests/support/temp_db.h"

namespace debridlink::testing {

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
    settings_.clientID = "client-id";
    settings_.clientSecret = "client secret&more";
    settings_.siteBaseURL = fake_.SiteURL();
    settings_.apiBaseURL = fake_.APIURL();
    settings_.debridLinkDialect = dialect == fakes::Dialect::V2
                                      ? config::DebridLinkDialect::V2
                                      : config::DebridLinkDialect::Described;
  }

  void TearDown() override { db_.Close(); }

  AccountStore accounts() { return AccountStore(*db_); }

  Client newClient() {
    Client client = NewClient(*db_, settings_);
    client.SetClock(clock_);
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
    account.ExpiresAt = clock_.WallTime().AddSeconds(expiresIn);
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

  testsupport::TempDB db_{db::SchemasOf<debridlink::DebridAccount>()};
  fakes::FakeDebridLink fake_{dialect};
  config::Settings settings_;
  testsupport::FakeClock clock_{std::chrono::system_clock::from_time_t(1750000000)};
};

using ServiceTest = ServiceTestOf<fakes::Dialect::Described>;
using V2ServiceTest = ServiceTestOf<fakes::Dialect::V2>;

}  // namespace debridlink::testing
