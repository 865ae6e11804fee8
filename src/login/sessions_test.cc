#include "login/sessions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "login/records.h"
#include "models/models.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_db.h"

namespace {

constexpr std::int64_t kNow = 1750000000;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* email : {"ana@x", "bob@x"}) {
      models::User u;
      u.Email = email;
      ASSERT_TRUE(db::Create(*db_, u));
    }
  }
  std::string start(std::uint64_t user, std::int64_t expiresAt = kNow + 3600,
                    const std::string& agent = "agent") {
    auto id = login::StartSession(*db_, user, agent, kNow, expiresAt);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : "";
  }
  login::Session row(const std::string& id) {
    auto found = db::First<login::Session>(*db_, "id = ?", {db::Value(id)});
    EXPECT_TRUE(found);
    return found ? *found : login::Session{};
  }

  testsupport::TempDB db_{db::SchemasOf<models::User, login::Session>()};
};

TEST_F(SessionsTest, LiveUntilItsExpiryOrItsEnd) {
  const std::string ana = start(1);
  const std::string ana2 = start(1);
  const std::string bob = start(2, kNow + 10);
  const std::string gone = start(2);
  ASSERT_TRUE(login::EndSession(*db_, gone));
  struct Case {
    std::string name, id;
    std::int64_t at;
    bool live;
  };
  const Case cases[] = {
      {"just started", ana, kNow, true},
      {"the last second", bob, kNow + 10, true},
      {"a second later", bob, kNow + 11, false},
      {"ended", gone, kNow, false},
      {"never started", "00000000000000000000000000000000", kNow, false},
      {"empty id", "", kNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login::SessionIsLive(*db_, c.id, c.at), c.live);
  }
  // A user's deletion ends all of theirs and no one else's.
  ASSERT_TRUE(login::EndSessionsOf(*db_, 1));
  EXPECT_FALSE(login::SessionIsLive(*db_, ana, kNow));
  EXPECT_FALSE(login::SessionIsLive(*db_, ana2, kNow));
  EXPECT_TRUE(login::SessionIsLive(*db_, bob, kNow));
}

TEST_F(SessionsTest, ASessionWhoseUserIsGoneIsNotLive) {
  const std::string id = start(2);
  ASSERT_TRUE(db_->Exec("DELETE FROM users WHERE id = 2"));
  EXPECT_FALSE(login::SessionIsLive(*db_, id, kNow));
}

TEST_F(SessionsTest, IDsAreRandomAndRowsHoldTheLogin) {
  std::set<std::string> ids;
  std::string last;
  for (int i = 0; i < 50; ++i) {
    last = start(1);
    EXPECT_EQ(last.size(), 32u);
    EXPECT_EQ(last.find_first_not_of("0123456789abcdef"), std::string::npos) << last;
    ids.insert(last);
  }
  EXPECT_EQ(ids.size(), 50u);
  const login::Session s = row(last);
  EXPECT_EQ(s.UserID, 1u);
  EXPECT_EQ(s.CreatedAt, kNow);
  EXPECT_EQ(s.ExpiresAt, kNow + 3600);
  EXPECT_EQ(s.LastSeenAt, kNow);
  EXPECT_EQ(s.UserAgent, "agent");
}

TEST_F(SessionsTest, AUserAgentIsCutOnACharacterBoundary) {
  // 254 bytes of "a", then a two-byte "é": the cut falls inside it, so the whole of it goes.
  const std::string agent = std::string(254, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(row(start(1, kNow + 3600, agent)).UserAgent, std::string(254, 'a'));
}

TEST_F(SessionsTest, SeenMarksAtMostOnceAMinute) {
  const std::string id = start(1);
  ASSERT_TRUE(login::SessionIsLive(*db_, id, kNow + login::kSeenEverySeconds - 1));
  EXPECT_EQ(row(id).LastSeenAt, kNow);
  ASSERT_TRUE(login::SessionIsLive(*db_, id, kNow + login::kSeenEverySeconds));
  EXPECT_EQ(row(id).LastSeenAt, kNow + login::kSeenEverySeconds);
}

TEST_F(SessionsTest, ALoginPurgesExpiredRows) {
  const std::string old = start(1, kNow - 1);
  const std::string live = start(1, kNow + 60);
  (void)start(2);  // purges what had expired by kNow
  EXPECT_FALSE(db::First<login::Session>(*db_, "id = ?", {db::Value(old)}));
  EXPECT_TRUE(db::First<login::Session>(*db_, "id = ?", {db::Value(live)}));
}

// The guard's check keeps what it found, yet every way a session ends shows at the next check.
TEST_F(SessionsTest, TheGuardsCheckSeesEveryEndAtTheNextRequest) {
  testsupport::FakeClock clock;
  clock.SetUnix(kNow);
  const guard::SessionCheck check = login::CheckSessions(*db_, clock);
  const std::string ana = start(1);
  ASSERT_TRUE(check(ana));
  ASSERT_TRUE(check(ana));
  ASSERT_TRUE(login::EndSession(*db_, ana));  // a logout
  EXPECT_FALSE(check(ana));

  const std::string bob = start(2, kNow + 10);
  ASSERT_TRUE(check(bob));
  clock.SetUnix(kNow + 11);  // past its expiry, with nothing written meanwhile
  EXPECT_FALSE(check(bob));
  clock.SetUnix(kNow);

  const std::string ana2 = start(1);
  ASSERT_TRUE(check(ana2));
  ASSERT_TRUE(check(ana2));
  ASSERT_TRUE(db::InTransaction(*db_, [](db::Db& tx) -> Status {  // a user's deletion
    TRY(tx.Exec("DELETE FROM users WHERE id = 1"));
    return login::EndSessionsOf(tx, 1);
  }));
  EXPECT_FALSE(check(ana2));

  const std::string bob2 = start(2);
  ASSERT_TRUE(check(bob2));
  ASSERT_TRUE(db_->Exec("DELETE FROM users WHERE id = 2"));  // the user alone
  EXPECT_FALSE(check(bob2));
}

// An administrator's sqlite3, a restore or `create-user` write the file from another process:
// the guard's kept sessions see those writes at the next request too.
TEST_F(SessionsTest, TheGuardsCheckSeesAnEndWrittenByAnotherProcess) {
  testsupport::FakeClock clock;
  clock.SetUnix(kNow);
  const guard::SessionCheck check = login::CheckSessions(*db_, clock);
  const auto elsewhere = [this](const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  };
  const std::string ana = start(1);
  const std::string bob = start(2);
  ASSERT_TRUE(check(ana));
  ASSERT_TRUE(check(bob));
  elsewhere("DELETE FROM sessions WHERE user_id = 1");
  EXPECT_FALSE(check(ana));
  EXPECT_TRUE(check(bob));
  elsewhere("DELETE FROM users WHERE id = 2");
  EXPECT_FALSE(check(bob));
}

TEST_F(SessionsTest, TheGuardsCheckStillMarksSeenOnceAMinute) {
  testsupport::FakeClock clock;
  clock.SetUnix(kNow + 1);
  const guard::SessionCheck check = login::CheckSessions(*db_, clock);
  const std::string id = start(1);
  ASSERT_TRUE(check(id));
  clock.SetUnix(kNow + login::kSeenEverySeconds - 1);
  ASSERT_TRUE(check(id));
  EXPECT_EQ(row(id).LastSeenAt, kNow);
  clock.SetUnix(kNow + login::kSeenEverySeconds);
  ASSERT_TRUE(check(id));
  EXPECT_EQ(row(id).LastSeenAt, kNow + login::kSeenEverySeconds);
}

// What the guard on an event loop is told from memory: only what the check itself would answer
// without reading the table or marking the session seen; everything else is left to the check.
TEST_F(SessionsTest, MemoryTellsOnlyWhatTheCheckWouldAnswerWithoutTheTable) {
  testsupport::FakeClock clock;
  clock.SetUnix(kNow + 1);
  const login::SessionChecks checks = login::CheckSessionsFromMemory(*db_, clock);
  const std::string id = start(1, kNow + 100);
  EXPECT_EQ(checks.known(id), std::nullopt);  // never read
  ASSERT_TRUE(checks.check(id));
  EXPECT_EQ(checks.known(id), true);
  clock.SetUnix(kNow + login::kSeenEverySeconds);  // its "seen" mark is due: a write
  EXPECT_EQ(checks.known(id), std::nullopt);
  ASSERT_TRUE(checks.check(id));
  EXPECT_EQ(row(id).LastSeenAt, clock.Unix());
  EXPECT_EQ(checks.known(id), std::nullopt);  // the mark is a commit: the next check reads again
  ASSERT_TRUE(checks.check(id));
  EXPECT_EQ(checks.known(id), true);
  clock.SetUnix(kNow + 101);  // past its expiry, the kept times tell
  EXPECT_EQ(checks.known(id), false);
  EXPECT_FALSE(checks.check(id));
  clock.SetUnix(kNow + 99);
  EXPECT_EQ(checks.known(id), true);
  ASSERT_TRUE(login::EndSession(*db_, id));  // a logout: a commit
  EXPECT_EQ(checks.known(id), std::nullopt);
  EXPECT_FALSE(checks.check(id));
  EXPECT_EQ(checks.known(id), std::nullopt);
  EXPECT_EQ(checks.known("00000000000000000000000000000000"), std::nullopt);
}

// Threads check a session over and over while it is ended: no check that begins after the end
// has returned may find it live, whichever reads were under way when it ended.
TEST_F(SessionsTest, NoCheckAfterTheEndFindsTheSessionLive) {
  testsupport::FakeClock clock;
  clock.SetUnix(kNow);
  const guard::SessionCheck check = login::CheckSessions(*db_, clock);
  const std::string id = start(1);
  constexpr int kThreads = 8;
  std::atomic<bool> ended{false}, stop{false};
  std::atomic<int> before{0}, after{0}, wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const bool endedBefore = ended.load();
        const bool live = check(id);
        if (endedBefore && live) ++wrong;
        ++(endedBefore ? after : before);
      }
    });
  }
  while (before.load() < 500) std::this_thread::yield();
  ASSERT_TRUE(login::EndSession(*db_, id));
  ended = true;
  while (after.load() < 500) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A thousand logins leave twenty live sessions: the newest, the oldest ended first.
TEST_F(SessionsTest, AUserHoldsAtMostTwentySessionsTheOldestEndFirst) {
  std::vector<std::string> ana;
  for (std::size_t i = 0; i < login::kMaxSessionsPerUser + 5; ++i) ana.push_back(start(1));
  const std::string bob = start(2);
  for (std::size_t i = 0; i < ana.size(); ++i) {
    SCOPED_TRACE(i);
    const bool kept = i >= 5;
    EXPECT_EQ(login::SessionIsLive(*db_, ana[i], kNow), kept);
    EXPECT_EQ(login::SessionEnded(ana[i]), !kept);
  }
  EXPECT_TRUE(login::SessionIsLive(*db_, bob, kNow));
}

// A password or e-mail change keeps the session that made it and ends the user's others; a
// session another user holds is none of them.
TEST_F(SessionsTest, EndingTheOthersKeepsOneSessionAndOtherUsers) {
  const std::string here = start(1);
  const std::string phone = start(1);
  const std::string laptop = start(1);
  const std::string bob = start(2);
  ASSERT_TRUE(login::EndOtherSessionsOf(*db_, 1, here));
  EXPECT_TRUE(login::SessionIsLive(*db_, here, kNow));
  EXPECT_FALSE(login::SessionIsLive(*db_, phone, kNow));
  EXPECT_FALSE(login::SessionIsLive(*db_, laptop, kNow));
  EXPECT_TRUE(login::SessionIsLive(*db_, bob, kNow));
  EXPECT_TRUE(login::SessionEnded(phone));
  EXPECT_FALSE(login::SessionEnded(here));
  // "" keeps none: an administrator changed someone else's password.
  ASSERT_TRUE(login::EndOtherSessionsOf(*db_, 2, ""));
  EXPECT_FALSE(login::SessionIsLive(*db_, bob, kNow));
}

// What the body allowance is told, from memory: live once this process started the session or
// the guard found it live, ended at once when this process ended it, whatever was committed.
TEST_F(SessionsTest, TheStandingOfASessionTurnsEndedAtItsEnd) {
  testsupport::FakeClock clock;
  clock.SetUnix(kNow);
  const login::SessionChecks checks = login::CheckSessionsFromMemory(*db_, clock);
  const std::string ana = start(1);
  const std::string bob = start(2, kNow + 10);
  EXPECT_EQ(checks.standing(ana), guard::SessionStanding::kLive);
  // A session this process did not start (before a restart): unknown until the guard checks it.
  login::Session earlier;
  earlier.ID = "0123456789abcdef0123456789abcdef";
  earlier.UserID = 1;
  earlier.ExpiresAt = kNow + 3600;
  ASSERT_TRUE(db::Create(*db_, earlier));
  EXPECT_EQ(checks.standing(earlier.ID), guard::SessionStanding::kUnknown);
  ASSERT_TRUE(checks.check(earlier.ID));
  EXPECT_EQ(checks.standing(earlier.ID), guard::SessionStanding::kLive);
  start(2);  // any commit: the kept answers must be read again, the standing holds
  EXPECT_EQ(checks.standing(ana), guard::SessionStanding::kLive);
  ASSERT_TRUE(login::EndSessionsOf(*db_, 1));
  EXPECT_EQ(checks.standing(ana), guard::SessionStanding::kEnded);
  EXPECT_EQ(checks.standing(earlier.ID), guard::SessionStanding::kEnded);
  clock.SetUnix(kNow + 11);
  EXPECT_EQ(checks.standing(bob), guard::SessionStanding::kEnded);  // expired
}

}  // namespace
