// kept_read: the result of one read, kept until a write is committed on the file.
//
// A page asked for on every request (a poll every few seconds from each open tab) reads the
// same rows again and again, and each read costs a read transaction on the write-ahead log,
// whose shared-memory lock every connection of the process takes: under load the handler
// threads queue on it. A KeptRead answers from the result of an earlier read while the
// database's count of commits (Db::Commits) is still the one taken before that read, so a
// write (any table: the read's rows may have changed), by this process or any other, is seen
// at the very next request; a transaction rolled back commits nothing, and what it wrote was
// never seen.
//
// Read afresh, never kept: on a transaction's Db (its reads see its own uncommitted writes), on
// a file whose commits are not counted (not in write-ahead-log mode), and when the read fails
// (the error is given, nothing kept).
//
// Kept gives the kept result alone when Get would answer with it, and reads nothing: for a
// caller that must not wait (an event loop), which leaves the read to another thread.
//
// Threads: Get and Kept may be called from any number of threads at once. mu_ guards the kept
// result; it is held only to look at or replace it, never during a read. Callers share the result
// itself (immutable) through shared_ptr. Several threads that find nothing current read at
// once, and the one that finishes last stays: a result is only ever answered while its count
// is still the current one.
//
// Ownership: the KeptRead lives as long as the handler that uses it; the Db is passed to each
// Get, and every Get must be given the same one (the count belongs to that handle).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "db/db.h"
#include "platform/result.h"

namespace db {

template <class T>
class KeptRead {
 public:
  using Value = std::shared_ptr<const T>;

  // The result of `read(db)` (a callable giving Result<T>), from the kept one when no commit
  // has taken place since it was read.
  template <class Read>
  requires std::is_invocable_r_v<Result<T>, Read&, Db&> Result<Value> Get(Db& db, Read&& read) {
    const std::optional<std::uint64_t> commits =
        db.InsideTransaction() ? std::nullopt : db.Commits();
    if (!commits) return readFresh(db, read);
    if (Value kept = find(*commits)) return kept;
    // Counted before the read: a commit that the read may have missed changes the count.
    Value fresh = TRY(readFresh(db, read));
    keep(fresh, *commits);
    return fresh;
  }

  // The result Get would answer without reading, or nullptr when Get would read.
  Value Kept(Db& db) {
    const std::optional<std::uint64_t> commits =
        db.InsideTransaction() ? std::nullopt : db.Commits();
    return commits ? find(*commits) : nullptr;
  }

 private:
  template <class Read>
  static Result<Value> readFresh(Db& db, Read& read) {
    T value = TRY(read(db));
    return Value(std::make_shared<const T>(std::move(value)));
  }

  Value find(std::uint64_t commits) {
    std::lock_guard lock(mu_);
    return kept_ && commits_ == commits ? kept_ : nullptr;
  }

  void keep(Value value, std::uint64_t commits) {
    std::lock_guard lock(mu_);
    std::swap(kept_, value);  // the one replaced is freed after the lock
    commits_ = commits;
  }

  std::mutex mu_;  // guards kept_ and commits_
  Value kept_;
  std::uint64_t commits_ = 0;  // the count taken before the read that gave kept_
};

}  // namespace db
