// The handle's own behaviour, on small tables of the test's own: the bounded pool, the cache of
// prepared statements and the journal settings every connection gets.
#include "db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "varnetto-pool-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  db::Db& open(std::size_t connections) {
    auto opened = db::Open((fs::path(dir_) / "pool.db").string(), connections);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    db_ = std::move(*opened);
    return *db_;
  }
  // The first column of the first row of `sql`, as text.
  std::string scalar(const std::string& sql) {
    auto st = db_->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st || !*st->Step()) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  std::string dir_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(PoolTest, EveryConnectionLogsAheadAndSyncsEachCommit) {
  db::Db& d = open(3);
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  // Three at once: each statement holds a connection of its own, none of them new to the setting.
  auto a = d.Prepare("PRAGMA synchronous");
  std::thread([&] {
    auto b = d.Prepare("PRAGMA synchronous");
    std::thread([&] {
      auto c = d.Prepare("PRAGMA synchronous");
      ASSERT_TRUE(c && *c->Step());
      EXPECT_EQ(c->Int64(0), 2);  // FULL
    }).join();
    ASSERT_TRUE(b && *b->Step());
    EXPECT_EQ(b->Int64(0), 2);
  }).join();
  ASSERT_TRUE(a && *a->Step());
  EXPECT_EQ(a->Int64(0), 2);
}

TEST_F(PoolTest, AtTheBoundAnotherThreadWaitsForAConnectionToComeBack) {
  db::Db& d = open(2);
  auto first = d.Prepare("SELECT 1");
  ASSERT_TRUE(first);
  std::optional<db::Statement> second;
  std::thread([&] {
    auto st = d.Prepare("SELECT 2");
    ASSERT_TRUE(st);
    second.emplace(std::move(*st));  // leased by this thread, kept alive on the main thread
  }).join();

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto third = d.Prepare("SELECT 3");
    EXPECT_TRUE(third);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);  // both connections are leased: no third is opened
  second.reset();     // one comes back
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(PoolTest, AThreadHoldingALeaseNeverWaitsForASecond) {
  db::Db& d = open(1);
  ASSERT_TRUE(d.Exec("CREATE TABLE t (n integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1), (2), (3)"));
  auto outer = d.Prepare("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(outer);
  int seen = 0;
  while (*outer->Step()) {
    // A write while reading, on the same thread: it would wait for itself at a bound of one.
    ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (?)", {outer->Int64(0) + 10}));
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "6");
}

TEST_F(PoolTest, ReusedStatementsStartUnboundAndFollowTheSchema) {
  db::Db& d = open(1);
  {
    auto st = d.Prepare("SELECT ?");
    ASSERT_TRUE(st && st->Bind(1, std::string("a secret")));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "a secret");
  }
  EXPECT_EQ(scalar("SELECT ?"), "<null>");  // the kept statement forgot its value

  ASSERT_TRUE(d.Exec("CREATE TABLE t (a integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (7)"));
  {
    auto st = d.Prepare("SELECT * FROM t");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->ColumnCount(), 1);
  }
  ASSERT_TRUE(d.Exec("ALTER TABLE t ADD b text"));
  auto st = d.Prepare("SELECT * FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->ColumnCount(), 2);  // prepared again for the new schema
}

TEST_F(PoolTest, TheSameTextTwiceAtOnceOnOneConnectionGivesTwoStatements) {
  db::Db& d = open(1);
  ASSERT_TRUE(d.Exec("CREATE TABLE t (n integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1), (2)"));
  const std::string sql = "SELECT n FROM t ORDER BY n";
  // Inside a transaction every statement runs on the transaction's one connection.
  const Status done = db::InTransaction(d, [&](db::Db& tx) -> Status {
    for (int round = 0; round < 2; ++round) {  // the second round meets the kept statement
      SCOPED_TRACE(round);
      db::Statement outer = TRY(tx.Prepare(sql));
      std::vector<std::string> pairs;
      while (TRY(outer.Step())) {
        db::Statement inner = TRY(tx.Prepare(sql));
        while (TRY(inner.Step())) pairs.push_back(outer.Text(0) + inner.Text(0));
      }
      EXPECT_EQ(pairs, (std::vector<std::string>{"11", "12", "21", "22"}));
    }
    return {};
  });
  EXPECT_TRUE(done) << (done ? "" : done.error().message);
}

}  // namespace
