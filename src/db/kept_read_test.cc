// A read kept until a commit on the file: it is read again after every commit (a plain write, a
// transaction, another handle's or a bare engine connection's write), never kept from inside a
// transaction (whose writes may yet roll back), never kept when it fails, and under concurrent
// readers and a writer no answer is older than the last write that had returned before it was
// asked for. Kept gives what Get would answer without reading, and nothing whenever Get would
// read.
#include "db/kept_read.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "tests/support/temp_db.h"

namespace {

namespace fs = std::filesystem;

class KeptReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE other (id INTEGER PRIMARY KEY)"));
  }

  // The number of items, through the kept read; counts the reads that reached the table.
  std::int64_t count(db::Db& d) {
    auto got = kept_.Get(d, [this](db::Db& on) -> Result<std::int64_t> {
      ++reads_;
      auto st = TRY(on.Prepare("SELECT COUNT(*) FROM items"));
      TRY(st.Step());
      return st.Int64(0);
    });
    EXPECT_TRUE(got) << got.error().message;
    return got ? **got : -1;
  }
  void insert(db::Db& d) { ASSERT_TRUE(d.Exec("INSERT INTO items (name) VALUES ('x')")); }

  testsupport::TempDB db_{{}, 8};
  db::KeptRead<std::int64_t> kept_;
  std::atomic<int> reads_{0};
};

TEST_F(KeptReadTest, EveryCommitIsSeenAtTheNextGetAndNothingElseReadsAgain) {
  EXPECT_EQ(kept_.Kept(*db_), nullptr);  // nothing read yet
  EXPECT_EQ(count(*db_), 0);
  EXPECT_EQ(count(*db_), 0);
  EXPECT_EQ(reads_, 1);
  ASSERT_NE(kept_.Kept(*db_), nullptr);
  EXPECT_EQ(*kept_.Kept(*db_), 0);

  struct Step {
    const char* what;
    std::function<void(db::Db&)> write;
    std::int64_t expected;
  };
  const Step steps[] = {
      {"a plain insert", [this](db::Db& d) { insert(d); }, 1},
      {"a delete", [](db::Db& d) { ASSERT_TRUE(d.Exec("DELETE FROM items")); }, 0},
      {"a transaction",
       [this](db::Db& d) {
         ASSERT_TRUE(db::InTransaction(d, [this](db::Db& tx) -> Status {
           insert(tx);
           insert(tx);
           return {};
         }));
       },
       2},
      // Another table: the kept read cannot know which tables it reads, so it reads again.
      {"a write elsewhere",
       [](db::Db& d) { ASSERT_TRUE(d.Exec("INSERT INTO other DEFAULT VALUES")); }, 2},
      // Writers outside this handle: another process's (create-user while serving), and a bare
      // engine connection that nothing of ours hooks into (an administrator's sqlite3).
      {"another handle on the file",
       [this](db::Db&) {
         auto other = db::Open(db_->Path(), 2);
         ASSERT_TRUE(other) << other.error().message;
         insert(**other);
       },
       3},
      {"a bare engine connection",
       [this](db::Db&) {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(db_->Path().c_str(), &raw), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM items", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(raw);
       },
       0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = reads_;
    s.write(*db_);
    EXPECT_EQ(kept_.Kept(*db_), nullptr);  // only Get's read brings it back
    EXPECT_EQ(count(*db_), s.expected);
    EXPECT_EQ(count(*db_), s.expected);
    EXPECT_EQ(reads_, before + 1);
    ASSERT_NE(kept_.Kept(*db_), nullptr);
    EXPECT_EQ(*kept_.Kept(*db_), s.expected);
  }
}

TEST_F(KeptReadTest, AReadInsideATransactionIsNeverKeptSoItsRollbackLeavesNoTrace) {
  insert(*db_);
  EXPECT_EQ(count(*db_), 1);
  const Status rolledBack = db::InTransaction(*db_, [this](db::Db& tx) -> Status {
    insert(tx);
    insert(tx);
    EXPECT_EQ(count(tx), 3);  // the transaction sees its own rows, not the kept count
    EXPECT_EQ(count(tx), 3);
    EXPECT_EQ(kept_.Kept(tx), nullptr);
    return Fail(ErrorCode::Invalid, "changed my mind");
  });
  ASSERT_FALSE(rolledBack);
  EXPECT_EQ(count(*db_), 1);
  EXPECT_EQ(count(*db_), 1);
}

TEST_F(KeptReadTest, AFailedReadIsNotKept) {
  db::KeptRead<int> kept;
  int calls = 0;
  const auto failing = [&calls](db::Db&) -> Result<int> {
    ++calls;
    return Fail(ErrorCode::Internal, "disk on fire");
  };
  auto first = kept.Get(*db_, failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "disk on fire");
  EXPECT_FALSE(kept.Get(*db_, failing));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kept.Kept(*db_), nullptr);
  auto good = kept.Get(*db_, [](db::Db&) -> Result<int> { return 7; });
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 7);
}

TEST_F(KeptReadTest, ConcurrentReadersNeverSeeLessThanTheWritesThatHadReturned) {
  constexpr int kWrites = 200;
  constexpr int kReaders = 6;
  std::atomic<std::int64_t> written{0};  // inserts that have returned
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::int64_t before = written.load();
        const std::int64_t seen = count(*db_);
        if (seen < before || seen > kWrites) ++stale;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    insert(*db_);
    written.store(i);
    EXPECT_EQ(count(*db_), i);  // the writer's own next request
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(count(*db_), kWrites);
}

}  // namespace
