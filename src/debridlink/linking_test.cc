#include "debridlink/linking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/debridlink_fixture.h"

namespace debridlink {
namespace {

using testing::ServiceTest;

constexpr std::string_view kToken = "/api/oauth/token";

TEST_F(ServiceTest, LinkingStoresTheAccountTheServiceGrants) {
  Client client = newClient();
  ::testing::internal::CaptureStderr();
  auto code = client.RequestDeviceCodeWithCredentials({}, "alice", "secret");
  ASSERT_TRUE(code) << code.error().message;
  fake_.Confirm();
  AccountStore store = accounts();
  auto linked = LinkAccount(client, store, *code, "alice");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_NE(log.find("[OAuth2] Compte sauvegardé"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  auto stored = store.ListDebridAccounts();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const DebridAccount& account = stored->front();
  EXPECT_EQ(account.ID, linked->ID);
  EXPECT_EQ(account.Host, "127.0.0.1");
  EXPECT_EQ(account.Username, "alice");
  EXPECT_EQ(account.Password, "");
  EXPECT_TRUE(account.IsActive);
  EXPECT_EQ(account.AccessToken, "access-2");
  EXPECT_EQ(account.RefreshToken, "refresh-2");
  // The poll waited one interval (1 s) before the answer that granted the tokens.
  EXPECT_EQ(account.ExpiresAt, clock_.WallTime().AddSeconds(3600));
}

TEST_F(ServiceTest, RefusedLinkingStoresNothing) {
  fake_.FailNext(std::string(kToken), 400, R"({"error":"access_denied"})");
  Client client = newClient();
  AccountStore store = accounts();
  DeviceCodeResponse code;
  code.DeviceCode = "device-9";
  code.Interval = 1;
  ::testing::internal::CaptureStderr();
  auto linked = LinkAccount(client, store, code, "alice");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, R"(device auth failed: {"error":"access_denied"})");
  EXPECT_NE(log.find(R"([OAuth2] Polling échoué: device auth failed: {"error":"access_denied"})"),
            std::string::npos);
  auto stored = store.ListDebridAccounts();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

// The page asks after the attempt from its own threads while the linking task polls, stores the
// account and records the outcome on the task's thread.
TEST_F(ServiceTest, ThePageAskingMeanwhileHearsOfTheAccountTheTaskStored) {
  LinkAttempts attempts;
  ::testing::internal::CaptureStderr();
  // The system clock: the task waits the service's interval (1 s) before its first poll.
  auto code = BeginLinking(NewClient(*db_, settings_), accounts(), attempts, "alice", {}, "alice",
                           "secret");
  ASSERT_TRUE(code) << code.error().message;
  fake_.Confirm();
  std::optional<LinkAttempt> seen;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = attempts.Find(code->UserCode, "alice", timefmt::Time::Now());
    EXPECT_FALSE(attempts.Find(code->UserCode, "bob", timefmt::Time::Now()));
    (void)accounts().ListDebridAccounts();
  } while (seen && seen->state == LinkState::Pending && std::chrono::steady_clock::now() < giveUp);
  EXPECT_TRUE(attempts.LinkingTasks().Stop(std::chrono::seconds(10)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, LinkState::Linked) << seen->reason << log;
  auto stored = accounts().ListDebridAccounts();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().AccessToken, "access-2");
}

// The linking tasks run in the attempts' task set, which the server's stop stops: a poll still
// waiting for the person ends at once, stores nothing and logs no failure, and no task starts
// after.
TEST_F(ServiceTest, StoppingTheLinkingTasksEndsAPendingPollAndStoresNothing) {
  auto attempts = std::make_unique<LinkAttempts>();
  ::testing::internal::CaptureStderr();
  // The system clock: the task waits the service's interval (1 s) between two polls.
  auto code = BeginLinking(NewClient(*db_, settings_), accounts(), *attempts, "alice", {}, "alice",
                           "secret");
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(attempts->LinkingTasks().Running(), 1u);  // the code lives 900 s: it would poll on

  EXPECT_TRUE(attempts->LinkingTasks().Stop(std::chrono::seconds(10)));
  fake_.Confirm();
  auto again = BeginLinking(NewClient(*db_, settings_), accounts(), *attempts, "alice", {}, "alice",
                            "secret");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(attempts->LinkingTasks().Running(), 0u);
  attempts.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[OAuth2] Polling échoué"), std::string::npos) << log;
  EXPECT_EQ(log.find("[OAuth2] Compte sauvegardé"), std::string::npos) << log;
  auto stored = accounts().ListDebridAccounts();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

}  // namespace
}  // namespace debridlink
