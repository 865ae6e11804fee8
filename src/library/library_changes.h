// library_changes: what is read of the films, kept until the films change.
//
// The counts of a listing (every film, a search, a filter) and the list of genres cost a pass
// over the whole library, and a page asks for them on every visit. The database's own count of
// commits (db::KeptRead) moves with every write of any table: the player's probes of new files,
// sessions, downloads commit many times a second and would have every page count the library
// again. So the library keeps a count of its own changes, in the one-row table library_changes,
// raised by triggers on the tables a listing reads (metadata items, media items, match states,
// details, genres, cast): a write by this process, by another one or by an administrator's
// sqlite3 raises it in the same transaction, and a rolled-back write raises nothing.
//
// Install creates the table and its triggers (idempotent; the Catalog runs it at start).
// LibraryKept<T> keeps, per key, the result of one read while the count stays the one taken
// before that read; a change of the count forgets every kept result. Read afresh, never kept:
// inside a transaction (its reads see its own uncommitted writes) and when the count cannot be
// read (Install failed: the pages then count every time).
//
// Threads: Get may be called from any number of threads at once; mu_ guards the kept results and
// is never held during a read. Results are shared (immutable) through shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "db/db.h"
#include "platform/result.h"

namespace library {

// Creates library_changes and the triggers that raise it.
Status InstallLibraryChanges(db::Db& db);
// The library's count of changes; nullopt inside a transaction or when it cannot be read.
std::optional<std::int64_t> LibraryChanges(db::Db& db);

template <class T>
class LibraryKept {
 public:
  using Value = std::shared_ptr<const T>;
  // Keys kept at most between two changes; past it the kept results are forgotten, so that a
  // person typing searches for hours keeps no more than this.
  static constexpr std::size_t kMaxKeys = 512;

  template <class Read>
  requires std::is_invocable_r_v<Result<T>, Read&, db::Db&> Result<Value> Get(
      db::Db& db, const std::string& key, Read&& read) {
    const std::optional<std::int64_t> changes = LibraryChanges(db);
    if (!changes) return fresh(db, read);
    if (Value kept = find(*changes, key)) return kept;
    // Counted before the read: a change that the read may have missed moves the count.
    Value value = TRY(fresh(db, read));
    keep(*changes, key, value);
    return value;
  }

 private:
  template <class Read>
  static Result<Value> fresh(db::Db& db, Read& read) {
    T value = TRY(read(db));
    return Value(std::make_shared<const T>(std::move(value)));
  }

  Value find(std::int64_t changes, const std::string& key) {
    std::lock_guard lock(mu_);
    if (changes != changes_) return nullptr;
    const auto it = kept_.find(key);
    return it == kept_.end() ? nullptr : it->second;
  }

  void keep(std::int64_t changes, const std::string& key, Value value) {
    std::unordered_map<std::string, Value> forgotten;  // freed after the lock
    std::lock_guard lock(mu_);
    if (changes != changes_ || kept_.size() >= kMaxKeys) {
      std::swap(forgotten, kept_);
      changes_ = changes;
    }
    kept_[key] = std::move(value);
  }

  std::mutex mu_;  // guards changes_ and kept_
  std::int64_t changes_ = -1;
  std::unordered_map<std::string, Value> kept_;
};

// The key of a query and its arguments, for LibraryKept.
std::string KeyOf(std::string_view sql, const db::Args& args);

}  // namespace library
