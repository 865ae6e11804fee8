// An account as the settings page leaves it once linked at the fake Debrid-Link service: a
// token pair the fake handed out, valid for an hour, active or not, stored straight into a
// database (the tests' own, or a running server's).
#pragma once

#include <gtest/gtest.h>

#include "db/db.h"
#include "debridlink/records.h"
#include "platform/timefmt/timefmt.h"
#include "tests/fakes/fake_debridlink.h"

namespace testsupport {

inline debridlink::DebridAccount StoreLinkedAccount(db::Db& db, fakes::FakeDebridLink& fake,
                                                    bool active = true) {
  debridlink::DebridAccount account;
  const auto [access, refresh] = fake.IssueTokens();
  account.Host = "127.0.0.1";
  account.Username = "someone";
  account.IsActive = active;
  account.AccessToken = access;
  account.RefreshToken = refresh;
  account.ExpiresAt = timefmt::Time::Now().AddSeconds(3600);
  const Status created = db::Create(db, account);
  EXPECT_TRUE(created) << created.error().message;
  return account;
}

}  // namespace testsupport
