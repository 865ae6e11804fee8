// commit_group: small writes from many threads sharing one commit.
//
// With synchronous=FULL every commit waits for the disk (an fdatasync of the write-ahead log),
// and the write transactions of the process take turns, so writes that each commit on their own
// go no faster than one disk flush after another, whatever the cores could do. A CommitGroup
// runs the work handed to it by the threads that arrive while a commit is under way together,
// in the next transaction: one thread, the first to find no commit of the group under way, runs
// every piece waiting at that moment, one after the other and each inside a savepoint of its
// own, commits once and tells each caller its outcome. Run returns only once the transaction
// holding its work has committed (or failed): a write it reports done is on disk, as with
// db::InTransaction.
//
// A piece that fails is rolled back to its savepoint and gets its own error; the others still
// commit. A commit that fails (or a transaction the engine ended by itself) fails every piece of
// it. A piece runs on whichever thread leads its transaction: it must use only the Db it is
// given, must not wait for another caller of the group, and must be quick (the others of its
// transaction wait for it).
// Threads: Run from any thread. mu_ guards the waiting pieces and whether a commit is under way;
// it is never held while a piece or the commit runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace db {

class CommitGroup {
 public:
  // `db` must outlive the group.
  explicit CommitGroup(Db& db) : db_(db) {}
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  // Runs `work` in a transaction shared with the work of other callers, and returns its own
  // outcome once that transaction has committed: `work`'s error, the commit's, or success.
  Status Run(const std::function<Status(Db&)>& work);

  // Pieces handed in and not yet taken into a transaction.
  std::size_t Waiting();

 private:
  struct Piece {
    const std::function<Status(Db&)>* work;
    Status outcome;
    bool done = false;
  };

  // Runs the pieces in one transaction and fills their outcomes.
  void commitTogether(const std::vector<Piece*>& pieces);

  Db& db_;
  std::mutex mu_;  // guards waiting_ and leading_; never held while work or a commit runs
  std::condition_variable settled_;  // a transaction of the group has ended
  std::vector<Piece*> waiting_;      // pieces handed in, not yet taken into a transaction
  bool leading_ = false;             // a thread is running a transaction of the group
};

}  // namespace db
