/*
 * Runs the account store against the fixture's database and reads the results back through the
 * store itself. Each test starts with the empty table, then adds accounts with storedAccount and
 * checks what the store reports.
 */
#include "debridlink/account_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/support/debridlink_fixture.h"

namespace debridlink {
namespace {

using testing::ServiceTest;

TEST_F(ServiceTest, AccountsAreListedNewestFirstAndDeletedByID) {
  AccountStore store = accounts();
  auto none = store.ListDebridAccounts();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (int i = 0; i < 3; ++i) storedAccount(3600);
  auto listed = store.ListDebridAccounts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].ID, 3u);
  EXPECT_EQ((*listed)[1].ID, 2u);
  EXPECT_EQ((*listed)[2].ID, 1u);

  // Only 2 names a row. 99 and 0 match nothing, and the largest uint64 is turned away before any
  // query; all four calls still succeed, leaving 3 and 1.
  for (const std::uint64_t id : {std::uint64_t{2}, std::uint64_t{99}, std::uint64_t{0},
                                 std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(store.DeleteDebridAccount(id));
  }
  auto left = store.ListDebridAccounts();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].ID, 3u);
  EXPECT_EQ((*left)[1].ID, 1u);
}

TEST_F(ServiceTest, AnyActiveCountsOnlyActiveAccounts) {
  AccountStore store = accounts();
  auto none = store.AnyActive();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // storedAccount leaves an account active, so this one is switched off and saved before asking
  // again.
  DebridAccount inactive = storedAccount(3600);
  inactive.IsActive = false;
  ASSERT_TRUE(db::Save(*db_, inactive));
  auto stillNone = store.AnyActive();
  ASSERT_TRUE(stillNone);
  EXPECT_FALSE(*stillNone);
  storedAccount(3600);
  auto some = store.AnyActive();
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);
}

}  // namespace
}  // namespace debridlink
