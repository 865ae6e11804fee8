// Writes sharing a commit: each caller's write is readable once Run returns; pieces that wait
// while a transaction of the group is under way go together into the next one (one commit),
// where a failing piece loses only its own writes, and a transaction the engine ends by itself
// fails every piece in it.
#include "db/commit_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_db.h"

namespace {

namespace fs = std::filesystem;

class CommitGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
    // An insert named "abort" makes the engine roll back the whole transaction by itself.
    ASSERT_TRUE(
        db_->Exec("CREATE TRIGGER abort_all BEFORE INSERT ON items WHEN NEW.name = 'abort' "
                  "BEGIN SELECT RAISE(ROLLBACK, 'aborted'); END"));
  }

  static Status insert(db::Db& tx, std::int64_t id, const std::string& name = "x") {
    auto inserted = tx.Exec("INSERT INTO items (id, name) VALUES (?, ?)", {id, name});
    if (!inserted) return std::move(inserted).error();
    return {};
  }
  bool present(std::int64_t id) {
    auto st = db_->Prepare("SELECT 1 FROM items WHERE id = ?");
    EXPECT_TRUE(st && st->Bind(1, id));
    auto found = st->Step();
    EXPECT_TRUE(found);
    return found && *found;
  }

  // Runs `first` in the group; while its transaction is under way, `others` are handed in from
  // threads of their own, and `first` ends only once all of them wait, so that they share the
  // next transaction. Gives each outcome, `first`'s at the front.
  std::vector<Status> together(db::CommitGroup& group, std::function<Status(db::Db&)> first,
                               const std::vector<std::function<Status(db::Db&)>>& others) {
    std::vector<Status> outcomes(others.size() + 1);
    std::vector<std::thread> threads;
    std::thread leader([&] {
      outcomes[0] = group.Run([&](db::Db& tx) -> Status {
        for (std::size_t i = 0; i < others.size(); ++i) {
          threads.emplace_back([&, i] { outcomes[i + 1] = group.Run(others[i]); });
        }
        while (group.Waiting() < others.size()) std::this_thread::yield();
        return first(tx);
      });
    });
    leader.join();
    for (auto& t : threads) t.join();
    return outcomes;
  }

  testsupport::TempDB db_{{}, 8};
};

TEST_F(CommitGroupTest, EveryCallersWriteIsReadableOnceItsRunReturns) {
  db::CommitGroup group(*db_);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> unseen{0}, failed{0};
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t id = t * kEach + i + 1;
        if (!group.Run([&](db::Db& tx) { return insert(tx, id); })) ++failed;
        if (!present(id)) ++unseen;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unseen, 0);
  auto st = db_->Prepare("SELECT COUNT(*) FROM items");
  ASSERT_TRUE(st && st->Step());
  EXPECT_EQ(st->Int64(0), kThreads * kEach);
}

TEST_F(CommitGroupTest, PiecesWaitingMeanwhileShareOneCommitAndAFailureLosesOnlyItsOwnWrites) {
  db::CommitGroup group(*db_);
  ASSERT_TRUE(db_->Exec("INSERT INTO items (id) VALUES (1)"));
  const std::uint64_t before = db_->Commits().value();
  const auto outcomes = together(group, [](db::Db& tx) { return insert(tx, 2); },
                                 {[](db::Db& tx) { return insert(tx, 3); },
                                  // Its first row goes with its failure.
                                  [](db::Db& tx) -> Status {
                                    if (Status s = insert(tx, 4); !s) return s;
                                    return insert(tx, 1);
                                  },
                                  [](db::Db& tx) { return insert(tx, 5); }});
  EXPECT_TRUE(outcomes[0]);
  EXPECT_TRUE(outcomes[1]);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().code, ErrorCode::Conflict);
  EXPECT_TRUE(outcomes[3]);
  EXPECT_TRUE(present(2));
  EXPECT_TRUE(present(3));
  EXPECT_FALSE(present(4));
  EXPECT_TRUE(present(5));
  // The first piece's transaction, then one for the three that waited.
  EXPECT_EQ(db_->Commits().value() - before, 2u);
}

TEST_F(CommitGroupTest, ATransactionTheEngineEndsFailsEveryPieceInIt) {
  db::CommitGroup group(*db_);
  const auto outcomes = together(
      group, [](db::Db& tx) { return insert(tx, 1); },
      {[](db::Db& tx) { return insert(tx, 2); }, [](db::Db& tx) { return insert(tx, 3, "abort"); },
       [](db::Db& tx) { return insert(tx, 4); }});
  EXPECT_TRUE(outcomes[0]);
  EXPECT_FALSE(outcomes[1]);
  EXPECT_FALSE(outcomes[2]);
  EXPECT_FALSE(outcomes[3]);
  EXPECT_TRUE(present(1));
  EXPECT_FALSE(present(2));
  EXPECT_FALSE(present(3));
  EXPECT_FALSE(present(4));
  // The group goes on with the next transaction.
  EXPECT_TRUE(group.Run([](db::Db& tx) { return insert(tx, 5); }));
  EXPECT_TRUE(present(5));
}

}  // namespace
