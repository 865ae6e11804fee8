/*
 * Drives LinkAttempts with invented times, so expiry and forgetting are tested without waiting.
 * The tests cover the state and sentence for each kind of outcome, the owner check, expiry without
 * a Finish, and the limits on what is kept. Each one builds its own LinkAttempts and starts no
 * linking task, calling Finish itself where an outcome is needed.
 */
#include "debridlink/link_attempts.h"

#include <gtest/gtest.h>

#include <string>

namespace debridlink {
namespace {

// A fixed instant; the other times are offsets in seconds from it.
const timefmt::Time kStart = timefmt::Time::FromUnix(1'800'000'000);

TEST(LinkAttempts, OutcomesAsThePageSeesThem) {
  struct Case {
    std::string name;
    Status outcome;
    LinkState state;
    std::string reason;
  };
  // Several rows share the "device auth failed" prefix, so they also hold the order of the tests
  // in DescribeLinkFailure: moving the general test up would turn the expired and denied rows into
  // "another refusal".
  const Case cases[] = {
      {"stored", Status(), LinkState::Linked, ""},
      {"refused by the person",
       Fail(ErrorCode::Upstream, R"(device auth failed: {"error":"access_denied"})"),
       LinkState::Failed, "La liaison a été refusée sur Debrid-Link."},
      {"code expired at the service",
       Fail(ErrorCode::Upstream, R"(device auth failed: {"error":"expired_token"})"),
       LinkState::Expired, "Le code a expiré avant d’être confirmé sur Debrid-Link."},
      {"poll gave up at the code's expiry",
       Fail(ErrorCode::Upstream, "device auth failed: device code expired"), LinkState::Expired,
       "Le code a expiré avant d’être confirmé sur Debrid-Link."},
      {"another refusal", Fail(ErrorCode::Upstream, R"(device auth failed: {"error":"x"})"),
       LinkState::Failed, R"(Debrid-Link a refusé la liaison : device auth failed: {"error":"x"})"},
      {"service unreachable", Fail(ErrorCode::Upstream, "Couldn't connect to server"),
       LinkState::Failed, "Debrid-Link n’a pas pu être joint pendant la liaison."},
      {"account not saved", Fail(ErrorCode::Internal, "database is locked"), LinkState::Failed,
       "Le compte n’a pas pu être enregistré."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so that "CODE-1" starts out pending every time.
    LinkAttempts attempts;
    attempts.Begin("CODE-1", "alice", kStart.AddSeconds(600), kStart);
    auto pending = attempts.Find("CODE-1", "alice", kStart.AddSeconds(10));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->state, LinkState::Pending);
    attempts.Finish("CODE-1", c.outcome);
    auto found = attempts.Find("CODE-1", "alice", kStart.AddSeconds(20));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, c.state);
    EXPECT_EQ(found->reason, c.reason);
  }
}

TEST(LinkAttempts, OnlyTheOwnerHearsOfAnAttempt) {
  LinkAttempts attempts;
  attempts.Begin("CODE-1", "alice", kStart.AddSeconds(600), kStart);
  EXPECT_TRUE(attempts.Find("CODE-1", "alice", kStart));
  EXPECT_FALSE(attempts.Find("CODE-1", "bob", kStart));
  EXPECT_FALSE(attempts.Find("CODE-2", "alice", kStart));
  // Finish must not create an entry, or the Find after it would see an attempt that nobody began.
  attempts.Finish("CODE-2", Status());  // unknown: nothing happens
  EXPECT_FALSE(attempts.Find("CODE-2", "alice", kStart));
}

TEST(LinkAttempts, APendingCodeExpiresWithoutItsTask) {
  LinkAttempts attempts;
  attempts.Begin("CODE-1", "alice", kStart.AddSeconds(600), kStart);
  // The expiry second itself still counts as valid; one second later the attempt reads as Expired,
  // though Finish was never called.
  EXPECT_EQ(attempts.Find("CODE-1", "alice", kStart.AddSeconds(600))->state, LinkState::Pending);
  const auto late = attempts.Find("CODE-1", "alice", kStart.AddSeconds(601));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->state, LinkState::Expired);
  EXPECT_FALSE(late->reason.empty());
  // A zero expiry means no limit, so 5000 seconds later the attempt is still pending.
  attempts.Begin("CODE-2", "alice", timefmt::Time(), kStart);  // no limit given
  EXPECT_EQ(attempts.Find("CODE-2", "alice", kStart.AddSeconds(5000))->state, LinkState::Pending);
}

TEST(LinkAttempts, StaysSmall) {
  LinkAttempts attempts;
  // Expires at 600 s and is kept for 3600 s more, up to 4200 s; the Begin below comes at 4201 s
  // and drops it.
  attempts.Begin("OLD", "alice", kStart.AddSeconds(600), kStart);
  // An hour after its code's expiry, an attempt is forgotten at the next Begin.
  attempts.Begin("NEW", "alice", kStart.AddSeconds(5000), kStart.AddSeconds(600 + 3601));
  // Asked at kStart, when the code had not yet expired, so the empty answer shows that the entry
  // was erased.
  EXPECT_FALSE(attempts.Find("OLD", "alice", kStart));
  EXPECT_TRUE(attempts.Find("NEW", "alice", kStart));
  // Past the cap, the oldest go first.
  for (std::size_t i = 0; i < LinkAttempts::kKeep + 10; ++i) {
    // 266 attempts join "NEW", which makes 267 for 256 places. The 11 oldest go: "NEW" first, then
    // "C0" to "C9".
    attempts.Begin("C" + std::to_string(i), "alice", kStart.AddSeconds(5000), kStart);
  }
  EXPECT_FALSE(attempts.Find("NEW", "alice", kStart));
  EXPECT_FALSE(attempts.Find("C0", "alice", kStart));
  // The last attempt begun, "C265", must survive, as room is made before it is added.
  EXPECT_TRUE(attempts.Find("C" + std::to_string(LinkAttempts::kKeep + 9), "alice", kStart));
}

}  // namespace
}  // namespace debridlink
