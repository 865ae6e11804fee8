// Where each person stopped: one row per person and film however often it is saved, seen past
// nine tenths (and seen it stays), the films in progress of one person only, the user behind a
// login session.

#include "media/positions.h"

#include <gtest/gtest.h>

#include "login/records.h"
#include "models/models.h"
#include "tests/support/temp_db.h"

namespace media {
namespace {

class PositionsTest : public ::testing::Test {
 protected:
  PositionsTest()
      : temp_(db::SchemasOf<models::User, models::MetadataItem, login::Session, WatchPosition>()) {}

  std::int64_t film(const std::string& title) {
    models::MetadataItem m;
    m.MetadataType = 1;
    m.Title = title;
    EXPECT_TRUE(db::Create(db(), m));
    return m.ID;
  }

  db::Db& db() { return *temp_; }

  testsupport::TempDB temp_;
};

TEST_F(PositionsTest, KeepsOnePlacePerPersonAndFilm) {
  const std::int64_t a = film("Alpha");
  const std::int64_t b = film("Bravo");
  ASSERT_TRUE(SavePosition(db(), 1, a, 60000, 600000));
  ASSERT_TRUE(SavePosition(db(), 1, a, 120000, 600000));
  ASSERT_TRUE(SavePosition(db(), 1, b, 5000, 600000));  // too early to count
  ASSERT_TRUE(SavePosition(db(), 2, a, 300000, 600000));
  EXPECT_EQ(*db::Count<WatchPosition>(db()), 3);
  const auto mine = FindPosition(db(), 1, a);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->PositionMs, 120000);
  EXPECT_FALSE(mine->Seen);
  const auto progress = InProgress(db(), 1, 10);
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->size(), 1u);
  EXPECT_EQ((*progress)[0].title, "Alpha");
  EXPECT_EQ((*progress)[0].positionMs, 120000);
  EXPECT_EQ(FindPosition(db(), 3, a).error().code, ErrorCode::NotFound);
}

TEST_F(PositionsTest, MarksAFilmSeenPastNineTenths) {
  const std::int64_t a = film("Alpha");
  const auto near = SavePosition(db(), 1, a, 539000, 600000);
  ASSERT_TRUE(near);
  EXPECT_FALSE(near->Seen);
  const auto past = SavePosition(db(), 1, a, 541000, 600000);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Seen);
  EXPECT_TRUE(InProgress(db(), 1, 10)->empty());
  // Watched again from the start: still seen, and in progress again.
  const auto again = SavePosition(db(), 1, a, 30000, 600000);
  EXPECT_TRUE(again->Seen);
  EXPECT_EQ(InProgress(db(), 1, 10)->size(), 1u);
}

TEST_F(PositionsTest, FindsTheUserOfALiveSession) {
  models::User user;
  user.Email = "a@example.com";
  ASSERT_TRUE(db::Create(db(), user));
  login::Session session;
  session.ID = "0123456789abcdef0123456789abcdef";
  session.UserID = user.ID;
  ASSERT_TRUE(db::Create(db(), session));
  const auto found = UserOfSession(db(), session.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, static_cast<std::int64_t>(user.ID));
  EXPECT_FALSE(UserOfSession(db(), ""));
  EXPECT_FALSE(UserOfSession(db(), "another"));
  // A session whose user was deleted names nobody.
  ASSERT_TRUE(db::Delete(db(), user));
  EXPECT_FALSE(UserOfSession(db(), session.ID));
}

}  // namespace
}  // namespace media
