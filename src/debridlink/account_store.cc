/*
 * Maps the account operations onto the typed queries of the borrowed Db and passes database
 * failures back to the caller. Only the write-back of an existing account takes two steps, a count
 * and then a save.
 */
#include "debridlink/account_store.h"

#include <limits>

namespace debridlink {

Result<std::vector<DebridAccount>> AccountStore::ListDebridAccounts() const {
  return db::FindAll<DebridAccount>(*db_, "id desc");
}

Status AccountStore::DeleteDebridAccount(std::uint64_t id) const {
  // SQLite keys are signed 64-bit: a larger id names no row.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  TRY(db::DeleteWhere<DebridAccount>(*db_, "id = ?", {db::Value(static_cast<std::int64_t>(id))}));
  return {};
}

Result<bool> AccountStore::AnyActive() const {
  const std::int64_t active =
      TRY(db::Count<DebridAccount>(*db_, "is_active = ?", {db::Value(std::int64_t{1})}));
  return active > 0;
}

Status AccountStore::Add(DebridAccount& account) const { return db::Create(*db_, account); }

Status AccountStore::UpdateIfStored(DebridAccount& account) const {
  const auto id = static_cast<std::int64_t>(account.ID);
  return db::InTransaction(*db_, [&](db::Db& tx) -> Status {
    // The count and the save share one transaction, so a delete cannot fall between them and have
    // the save insert the row again.
    const std::int64_t rows = TRY(db::Count<DebridAccount>(tx, "id = ?", {db::Value(id)}));
    if (rows == 0) return {};
    return db::Save(tx, account);
  });
}

}  // namespace debridlink
