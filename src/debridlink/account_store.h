// account_store: the linked Debrid-Link accounts, kept in the debrid_accounts table.
// The store is the only code that reads or writes those rows: the settings pages list and
// remove accounts, the linking task adds one, the download handlers pick the newest active one
// and a client writes back the tokens of a refresh.
// Ownership: a store is a small value over the process-long db::Db (borrowed; it must outlive
//   every store). Copies work on the same rows.
// Threads: a store has no state of its own; any thread may use it, the Db makes that safe.
#pragma once

#include <cstdint>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "platform/result.h"

namespace debridlink {

class AccountStore {
 public:
  explicit AccountStore(db::Db& db) : db_(&db) {}

  // Every stored account, newest (highest ID) first.
  Result<std::vector<DebridAccount>> ListDebridAccounts() const;
  // Deletes the account row with that ID; no such row is no error.
  Status DeleteDebridAccount(std::uint64_t id) const;
  // Whether at least one account is active.
  Result<bool> AnyActive() const;
  // Inserts a new account; its ID (and times) are written back into `account`.
  Status Add(DebridAccount& account) const;
  // Writes refreshed tokens to the account's row, but only while that row exists: an account
  // removed on the settings page while a job used it stays removed (a plain save would insert
  // it again).
  Status UpdateIfStored(DebridAccount& account) const;

 private:
  db::Db* db_;  // borrowed, process-long
};

}  // namespace debridlink
