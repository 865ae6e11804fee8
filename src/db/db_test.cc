// The handle's own behaviour, on small tables of the test's own: the bounded pool, the cache of
// prepared statements, the journal settings every connection gets, and a file lost under it.
#include "db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/temp_db.h"

namespace {

// View records as a feature writes them: a card, and a row that holds it beside joined columns.
struct CardRow {
  std::int64_t id = 0;
  std::string title;
};
struct DetailRow {
  CardRow card;
  std::string note;
  std::int64_t total = 0;
};

}  // namespace

namespace record {
template <>
struct Table<CardRow> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &CardRow::id), Col("title", "Title", &CardRow::title)};
};
template <>
struct Table<DetailRow> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("Card", &DetailRow::card), Col("note", "Note", &DetailRow::note),
                 Col("total", "Total", &DetailRow::total)};
};
}  // namespace record

namespace {

namespace fs = std::filesystem;

class PoolTest : public ::testing::Test {
 protected:
  db::Db& open(std::size_t connections, const std::string& file = "pool.db") {
    auto opened = db::Open(dir_.File(file), connections);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    db_ = std::move(*opened);
    return *db_;
  }
  // Reads table t (column n) in order and, within that read, inserts n + 10 for each row; gives
  // the rows read. At a bound of one connection a write that waited for a second one would wait
  // for this thread itself.
  int writeWithinARead(db::Db& d) {
    auto outer = d.Prepare("SELECT n FROM t ORDER BY n");
    EXPECT_TRUE(outer);
    int seen = 0;
    while (outer && *outer->Step()) {
      EXPECT_TRUE(d.Exec("INSERT INTO t VALUES (?)", {outer->Int64(0) + 10}));
      ++seen;
    }
    return seen;
  }
  // The first column of the first row of `sql`, as text.
  std::string scalar(const std::string& sql) {
    auto st = db_->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st || !*st->Step()) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<db::Db> db_;  // closed before its directory goes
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
  // Both connections are leased: no third is opened, the statement waits in the pool.
  while (d.Waiting() == 0 && !got) std::this_thread::yield();
  EXPECT_EQ(d.Waiting(), 1u);
  EXPECT_FALSE(got);
  second.reset();  // one comes back
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(d.Waiting(), 0u);
}

TEST_F(PoolTest, AThreadHoldingALeaseNeverWaitsForASecond) {
  db::Db& d = open(1);
  ASSERT_TRUE(d.Exec("CREATE TABLE t (n integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1), (2), (3)"));
  EXPECT_EQ(writeWithinARead(d), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "6");
}

// A statement is a value: it may be made on one thread and end on another. Its lease counts for
// the thread that took it (here one that has ended), so the thread where it ended is not thrown
// off: at the bound it still writes within its own read without waiting for itself.
TEST_F(PoolTest, ALeaseEndedOnAnotherThreadCountsForTheThreadThatTookIt) {
  db::Db& d = open(1);
  ASSERT_TRUE(d.Exec("CREATE TABLE t (n integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1), (2)"));
  std::optional<db::Statement> handed;
  std::thread([&] {
    auto st = d.Prepare("SELECT n FROM t");
    ASSERT_TRUE(st && *st->Step());
    handed.emplace(std::move(*st));
  }).join();  // the thread that took the lease has ended
  EXPECT_EQ(handed->Int64(0), 1);
  handed.reset();  // the lease comes back here
  EXPECT_EQ(writeWithinARead(d), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "4");
}

// Past the cache's size each new text takes the place of the free statement used least
// recently: one in use (here the outer loop's) is never dropped under it.
TEST_F(PoolTest, AFullCacheMakesRoomWithoutDroppingAStatementInUse) {
  db::Db& d = open(1);
  ASSERT_TRUE(d.Exec("CREATE TABLE t (n integer)"));
  ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1), (2), (3)"));
  const Status done = db::InTransaction(d, [](db::Db& tx) -> Status {
    db::Statement outer = TRY(tx.Prepare("SELECT n FROM t ORDER BY n"));
    std::vector<std::int64_t> seen;
    for (int round = 0; TRY(outer.Step()); ++round) {
      seen.push_back(outer.Int64(0));
      for (int i = 0; i < 300; ++i) {  // far more texts than the cache holds
        db::Statement st = TRY(tx.Prepare("SELECT " + std::to_string(i) + " + n FROM t"));
        const bool row = TRY(st.Step());
        EXPECT_TRUE(row);
        EXPECT_EQ(st.Int64(0), i + 1);
      }
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
    return {};
  });
  EXPECT_TRUE(done) << done.error().message;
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

// The lines a run of `work` writes on stdout, where the handle logs its failed statements.
template <class F>
std::vector<std::string> loggedLines(F&& work) {
  ::testing::internal::CaptureStdout();
  std::forward<F>(work)();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Runs each statement; the test stops at the first that fails.
void runAll(db::Db& d, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) ASSERT_TRUE(d.Exec(sql)) << sql;
}

// A table whose AUTOINCREMENT sequence is used up: the engine refuses the next insert that
// leaves the key to it with "database or disk is full", and rolls the whole transaction back by
// itself.
constexpr const char* kUsedUpTable =
    "CREATE TABLE full (id integer PRIMARY KEY AUTOINCREMENT, name text)";
constexpr const char* kLastKey = "INSERT INTO full (id, name) VALUES (9223372036854775807, 'last')";
constexpr const char* kRefusedInsert = "INSERT INTO full (name) VALUES ('one too many')";

TEST_F(PoolTest, AnInsertTheEngineRefusesLogsItsOwnFailureAloneAndTheConnectionGoesOn) {
  db::Db& d = open(1);  // one connection: the one that failed is the one used after
  runAll(d, {kUsedUpTable, kLastKey, "CREATE TABLE t (n integer)"});
  Status inserted;
  const auto lines = loggedLines([&] {
    inserted = db::InTransaction(d, [](db::Db& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t VALUES (1)"));
      TRY(tx.Exec(kRefusedInsert));
      return {};
    });
  });
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message, "database or disk is full");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("database or disk is full [")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(std::string("] ") + kRefusedInsert)) << lines[0];

  EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");  // the transaction's first insert went too
  const auto after = loggedLines([&] {
    EXPECT_TRUE(db::InTransaction(d, [](db::Db& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t VALUES (2)"));
      return {};
    }));
  });
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
  EXPECT_EQ(scalar("SELECT group_concat(n) FROM t"), "2");
}

TEST_F(PoolTest, AFailedSavepointKeepsTheTransactionOnlyWhileTheEngineDoes) {
  struct Case {
    const char* name;
    const char* failing;  // what the nested transaction fails on
    const char* failure;  // its error
    bool outerCommits;    // the outer transaction goes on after it and commits
    const char* rows;     // t afterwards
  };
  const Case cases[] = {
      // A constraint ends only its statement: the savepoint is rolled back, the rest goes on.
      {"constraint", "INSERT INTO u VALUES (1)", "UNIQUE constraint failed: u.n", true, "1,3"},
      // A used-up key ends the whole transaction: nothing after it runs outside it, nothing of
      // it stays, and no rollback is attempted a second time.
      {"used-up key", kRefusedInsert, "database or disk is full", false, "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Db& d = open(1, std::string(c.name) + ".db");
    runAll(d, {kUsedUpTable, kLastKey, "CREATE TABLE t (n integer)",
               "CREATE TABLE u (n integer UNIQUE)", "INSERT INTO u VALUES (1)"});
    Status nested, outer;
    const auto lines = loggedLines([&] {
      outer = db::InTransaction(d, [&](db::Db& tx) -> Status {
        TRY(tx.Exec("INSERT INTO t VALUES (1)"));
        nested = db::InTransaction(tx, [&](db::Db& sp) -> Status {
          TRY(sp.Exec("INSERT INTO t VALUES (2)"));
          TRY(sp.Exec(c.failing));
          return {};
        });
        TRY(tx.Exec("INSERT INTO t VALUES (3)"));
        return {};
      });
    });
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, c.failure);
    EXPECT_EQ(bool(outer), c.outerCommits) << (outer ? "" : outer.error().message);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(c.failure)) << lines[0];
    EXPECT_EQ(scalar("SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY n)"), c.rows);
    EXPECT_TRUE(d.Exec("INSERT INTO t VALUES (4)"));  // the connection goes on
  }
}

TEST_F(PoolTest, ClosingFoldsTheLogIntoTheFileAndSaysWhenAConnectionIsStillInUse) {
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "a statement still held" : "nothing in use");
    const std::string file = holding ? "held.db" : "free.db";
    const fs::path wal = dir_.Path() / (file + "-wal");
    db::Db& d = open(3, file);
    runAll(d, {"CREATE TABLE t (n integer)", "INSERT INTO t VALUES (7)"});
    ASSERT_TRUE(fs::exists(wal) && fs::file_size(wal) > 0);
    std::optional<db::Statement> held;
    if (holding) {
      auto st = d.Prepare("SELECT n FROM t");
      ASSERT_TRUE(st);
      held.emplace(std::move(*st));
    }

    const Status closed = db::Close(std::move(db_));
    if (holding) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message, "database is in use");
      EXPECT_TRUE(fs::exists(wal));  // the held connection still has the file open
      held.reset();                  // and closes when its statement ends
    } else {
      EXPECT_TRUE(closed) << closed.error().message;
    }
    // The last connection to close folded the log into the file and removed it.
    EXPECT_FALSE(fs::exists(wal));
    open(1, file);
    EXPECT_EQ(scalar("SELECT n FROM t"), "7");
  }
}

}  // namespace

// A view record is read by the names of its columns wherever they stand in the result; a nested
// record's columns are read into it, and a column the query does not give keeps its zero value.
TEST_F(PoolTest, RawReadsViewRecordsAndTheRecordsTheyHoldByColumnName) {
  db::Db& d = open(2);
  ASSERT_TRUE(d.Exec("CREATE TABLE films (id INTEGER PRIMARY KEY, title TEXT)"));
  ASSERT_TRUE(d.Exec("CREATE TABLE notes (film_id INTEGER, note TEXT)"));
  ASSERT_TRUE(d.Exec("INSERT INTO films VALUES (1, 'Amélie'), (2, 'Brazil')"));
  ASSERT_TRUE(d.Exec("INSERT INTO notes VALUES (2, 'vu')"));

  auto rows = db::Raw<DetailRow>(
      d,
      "SELECT n.note AS note, COUNT(*) OVER () AS total, f.title AS title, f.id AS id"
      " FROM films f LEFT JOIN notes n ON n.film_id = f.id ORDER BY f.id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].card.id, 1);
  EXPECT_EQ((*rows)[0].card.title, "Amélie");
  EXPECT_EQ((*rows)[0].note, "");  // NULL from the join
  EXPECT_EQ((*rows)[1].card.title, "Brazil");
  EXPECT_EQ((*rows)[1].note, "vu");
  EXPECT_EQ((*rows)[1].total, 2);

  auto cards = db::Raw<DetailRow>(d, "SELECT title AS TITLE FROM films WHERE id = ?", {2});
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].card.title, "Brazil");  // names match in any letter case
  EXPECT_EQ((*cards)[0].card.id, 0);
  EXPECT_EQ((*cards)[0].total, 0);
}

namespace {

// Removes the database file with its journals, as a careless hand would.
void removeFiles(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

}  // namespace

// A file removed or replaced under the handle: the pool's connections would write into the old
// inode, lost to everyone. Every write is refused from the first one after, with one log line
// that names the file; reads go on from what the connections hold.
TEST_F(PoolTest, AWriteAfterTheFileWasRemovedOrReplacedIsRefusedForGood) {
  const struct {
    const char* fault;
    void (*make)(const fs::path& file);
  } faults[] = {
      {"removed", removeFiles},
      {"replaced",
       [](const fs::path& file) {
         const fs::path other = file.string() + ".restored";
         auto restored = db::Open(other.string(), 1);
         ASSERT_TRUE(restored);
         ASSERT_TRUE((*restored)->Exec("CREATE TABLE t (n INTEGER)"));
         ASSERT_TRUE(db::Close(std::move(*restored)));
         fs::rename(other, file);
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.fault);
    const fs::path file = dir_.Path() / (std::string(f.fault) + ".db");
    db::Db& d = open(2, file.filename().string());
    ASSERT_TRUE(d.Exec("CREATE TABLE t (n INTEGER)"));
    ASSERT_TRUE(d.Exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(d.CheckFile());
    f.make(file);
    EXPECT_FALSE(d.FileLost());  // nothing has looked yet

    testing::internal::CaptureStderr();
    const auto plain = d.Exec("INSERT INTO t VALUES (2)");
    const Status transaction = db::InTransaction(d, [](db::Db& tx) -> Status {
      TRY(tx.Exec("INSERT INTO t VALUES (3)"));
      return {};
    });
    logging::Flush();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code, ErrorCode::Unavailable);
    EXPECT_NE(plain.error().message.find(fs::absolute(file).string()), std::string::npos)
        << plain.error().message;
    ASSERT_FALSE(transaction);
    EXPECT_EQ(transaction.error().code, ErrorCode::Unavailable);
    EXPECT_TRUE(d.FileLost());
    EXPECT_FALSE(db::ProbeWrite(d));
    // One line, naming the file, for however many writes are refused.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find(fs::absolute(file).string()), std::string::npos) << logged;
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), "1");  // reads carry on
  }
}

// The write probe says a write cannot be made on a full file system: a tmpfs of its own, filled
// up. Needs the right to mount one (root, as the test runs in CI).
TEST_F(PoolTest, TheWriteProbeFailsOnAFullFileSystemAndPassesOnceThereIsRoom) {
  const fs::path mount = dir_.Path() / "small";
  fs::create_directory(mount);
  const std::string source = "mount -t tmpfs -o size=1m tmpfs " + mount.string() + " 2>/dev/null";
  if (std::system(source.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount " + at.string()).c_str()); }
  } unmount{mount};
  db::Db& d = open(2, "small/probe.db");
  ASSERT_TRUE(d.Exec("CREATE TABLE t (b BLOB)"));
  EXPECT_TRUE(db::ProbeWrite(d));
  {
    std::ofstream filler(mount / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const Status full = db::ProbeWrite(d);
  EXPECT_FALSE(full);
  // The probe tells the truth: a real write fails there too.
  EXPECT_FALSE(d.Exec("INSERT INTO t VALUES (zeroblob(200000))"));
  fs::remove(mount / "filler");
  EXPECT_TRUE(db::ProbeWrite(d));
  EXPECT_TRUE(d.Exec("INSERT INTO t VALUES (zeroblob(200000))"));
  db_.reset();  // closed before the unmount
}
