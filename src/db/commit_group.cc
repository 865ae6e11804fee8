#include "db/commit_group.h"

#include <utility>

namespace db {

Status CommitGroup::Run(const std::function<Status(Db&)>& work) {
  Piece mine{&work, {}};
  std::unique_lock lock(mu_);
  waiting_.push_back(&mine);
  for (;;) {
    settled_.wait(lock, [&] { return mine.done || !leading_; });
    if (mine.done) return std::move(mine.outcome);
    // No transaction of the group is under way and this piece still waits: this thread runs the
    // next one, with every piece waiting now (its own among them).
    leading_ = true;
    const std::vector<Piece*> pieces = std::exchange(waiting_, {});
    lock.unlock();
    try {
      commitTogether(pieces);
    } catch (...) {
      lock.lock();
      for (Piece* p : pieces) {
        p->outcome = Fail(ErrorCode::Internal, "transaction rolled back");
        p->done = true;
      }
      leading_ = false;
      settled_.notify_all();
      throw;
    }
    lock.lock();
    for (Piece* p : pieces) p->done = true;
    leading_ = false;
    settled_.notify_all();
  }
}

std::size_t CommitGroup::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void CommitGroup::commitTogether(const std::vector<Piece*>& pieces) {
  const Status committed = InTransaction(db_, [&pieces](Db& tx) -> Status {
    // Called with the transaction's Db, InTransaction puts each piece in a savepoint of its own.
    for (Piece* p : pieces) p->outcome = InTransaction(tx, *p->work);
    return {};
  });
  if (committed) return;
  // Nothing of this transaction was kept, whatever each piece did in it (or it never began).
  for (Piece* p : pieces) {
    if (p->outcome) p->outcome = committed;
  }
}

}  // namespace db
