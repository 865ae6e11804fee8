// The generic record operations (FindAll, FindWhere, First, Create, Save, Delete, DeleteWhere,
// Count, Raw) and transactions, on records of the test's own shaped like the kinds of table an
// application keeps: a key the database assigns (signed or not), a text key, no key at all,
// automatic times, a flag and a time of its own, a field kept out of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "tests/support/slow_statements.h"
#include "tests/support/temp_db.h"

namespace {

// An assigned key and a unique column; the password is what the log must never show.
struct Person {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Name;
  std::string Email;
  std::string Password;
};
// A signed assigned key.
struct Place {
  std::int64_t ID = 0;
  std::string Path;
  std::string PathName;
};
struct Label {
  std::int64_t ID = 0;
  std::string Text;
  std::int64_t Kind = 0;
};
// A key of text that the caller gives, automatic times, and a field with no column.
struct Link {
  std::string ID;
  std::string Original;
  std::string Status;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
  std::string Name;
};
// A flag and a time of its own beside the automatic times.
struct Account {
  std::uint64_t ID = 0;
  std::string Host;
  bool IsActive = false;
  timefmt::Time ExpiresAt;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
};
// No key at all.
struct Item {
  std::string Title;
  std::string Link;
  timefmt::Time PubDate;
};

}  // namespace

namespace record {
// The id column carries both kPrimaryKey and kAutoIncrement, so an insert with ID 0 leaves it out
// and the database picks the key. The INSERT the logging test expects names only the other four
// columns.
template <>
struct Table<Person> {
  static constexpr std::string_view kName = "people";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Person::ID, kPrimaryKey | kAutoIncrement),
                 Col("username", "Username", &Person::Username), Col("name", "Name", &Person::Name),
                 Col("email", "Email", &Person::Email).Unique("uni_people_email"),
                 Col("password", "Password", &Person::Password)};
};
template <>
struct Table<Place> {
  static constexpr std::string_view kName = "places";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Place::ID, kPrimaryKey | kAutoIncrement),
                 Col("path", "Path", &Place::Path), Col("path_name", "PathName", &Place::PathName)};
};
template <>
struct Table<Label> {
  static constexpr std::string_view kName = "labels";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Label::ID, kPrimaryKey | kAutoIncrement),
                 Col("text", "Text", &Label::Text), Col("kind", "Kind", &Label::Kind)};
};
// The key has no kAutoIncrement, so the caller must fill ID before an insert. Name is listed with
// Member instead of Col, which keeps it in the record's description without giving it a column.
template <>
struct Table<Link> {
  static constexpr std::string_view kName = "links";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Link::ID, kPrimaryKey),
                 Col("original", "Original", &Link::Original),
                 Col("status", "Status", &Link::Status),
                 Col("created_at", "CreatedAt", &Link::CreatedAt, kAutoCreateTime),
                 Col("updated_at", "UpdatedAt", &Link::UpdatedAt, kAutoUpdateTime),
                 Member("Name", &Link::Name)};
};
template <>
struct Table<Account> {
  static constexpr std::string_view kName = "accounts";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Account::ID, kPrimaryKey | kAutoIncrement),
                 Col("host", "Host", &Account::Host),
                 Col("is_active", "IsActive", &Account::IsActive),
                 Col("expires_at", "ExpiresAt", &Account::ExpiresAt),
                 Col("created_at", "CreatedAt", &Account::CreatedAt, kAutoCreateTime),
                 Col("updated_at", "UpdatedAt", &Account::UpdatedAt, kAutoUpdateTime)};
};
// With no kPrimaryKey column there is nothing to tell one row from another, so Delete on an Item
// is refused rather than run without a condition.
template <>
struct Table<Item> {
  static constexpr std::string_view kName = "items";
  static constexpr auto kColumns =
      std::tuple{Col("title", "Title", &Item::Title), Col("link", "Link", &Item::Link),
                 Col("pub_date", "PubDate", &Item::PubDate)};
};
}  // namespace record

namespace {

using testsupport::Strings;

// GoogleTest builds a new fixture for each test, so each starts with its own empty tables. That is
// why tests can expect the first assigned key to be 1.
class RecordsTest : public ::testing::Test {
 protected:
  testsupport::TempDB db_{db::SchemasOf<Person, Place, Label, Link, Account, Item>()};
};

// Deleting the highest key is the telling case: a plain SQLite rowid table would take the largest
// remaining key plus one, 2 + 1 = 3, and hand out 3 again. Only AUTOINCREMENT remembers that 3 was
// used and goes on to 4.
TEST_F(RecordsTest, CreateAssignsIDsAndNeverReusesAKey) {
  std::vector<std::uint64_t> ids;
  // The emails must differ because that column is unique; the repeated username shows that the
  // other columns are not.
  for (const char* email : {"a@x", "b@x", "c@x"}) {
    Person p{0, "same", "n", email, "hash"};
    ASSERT_TRUE(db::Create(*db_, p));
    ids.push_back(p.ID);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  // Only the key is filled in. The delete must find row 3 by it alone, since the other fields do
  // not match what was stored.
  Person last{3, "", "", "", ""};
  auto deleted = db::Delete(*db_, last);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  Person next{0, "", "", "d@x", ""};
  ASSERT_TRUE(db::Create(*db_, next));
  EXPECT_EQ(next.ID, 4u);
}

TEST_F(RecordsTest, FindAllFindWhereAndCount) {
  // The first element names std::pair so that the list's type can be deduced; the other braces
  // convert to it. Two rows share the name B so that a condition can match more than one.
  for (auto [path, name] : {std::pair{"/a", "A"}, {"/b", "B"}, {"/c", "B"}}) {
    Place p{0, path, name};
    ASSERT_TRUE(db::Create(*db_, p));
  }
  auto all = db::FindAll<Place>(*db_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Path, "/a");
  auto desc = db::FindAll<Place>(*db_, "id desc");
  ASSERT_TRUE(desc);
  EXPECT_EQ((*desc)[0].Path, "/c");
  auto bs = db::FindWhere<Place>(*db_, "path_name = ?", {db::Value("B")});
  ASSERT_TRUE(bs);
  EXPECT_EQ(bs->size(), 2u);
  EXPECT_EQ(*db::Count<Place>(*db_, "path_name = ?", {db::Value("B")}), 2);
  // A condition that matches nothing is a success with an empty vector, unlike First, which
  // reports NotFound.
  auto none = db::FindWhere<Place>(*db_, "path_name = ?", {db::Value("Z")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = db::FindAll<Label>(*db_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The names go in as Z then A, so key order and name order disagree: getting Z back (key 1) shows
// that First sorts by the key.
TEST_F(RecordsTest, FirstOrdersByKeyAndReportsNotFound) {
  for (const char* name : {"Z", "A"}) {
    Place p{0, "/p", name};
    ASSERT_TRUE(db::Create(*db_, p));
  }
  auto first = db::First<Place>(*db_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PathName, "Z");
  // The key is given as text on purpose. SQLite applies the integer column's affinity to the bound
  // value before comparing, so '2' finds the row with key 2.
  auto byText = db::First<Place>(*db_, "id = ?", {db::Value("2")});
  ASSERT_TRUE(byText);
  EXPECT_EQ(byText->PathName, "A");
  auto missing = db::First<Place>(*db_, "id = ?", {db::Value(99)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "record not found");
}

// The messages are compared whole, so a prefix or rewording added around SQLite's own text would
// fail here. The first case fails on an unknown column, the second on the grammar.
TEST_F(RecordsTest, EngineErrorsAreReportedAsTheyStand) {
  const struct {
    std::string condition;
    std::string message;
  } cases[] = {{"nope = 1", "no such column: nope"}, {"id = = 1", "near \"=\": syntax error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    auto r = db::FindWhere<Person>(*db_, c.condition, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // One placeholder and no value. SQLite itself would read an unbound parameter as NULL and
  // quietly match no row, so the mismatch has to be turned into an error before the statement
  // runs.
  auto wrongArgs = db::FindWhere<Person>(*db_, "id = ?", {});
  EXPECT_FALSE(wrongArgs);
}

TEST_F(RecordsTest, SaveCreatesUpdatesAndUpserts) {
  Person p{0, "u", "n", "u@x", "h"};
  ASSERT_TRUE(db::Save(*db_, p));  // ID 0: created
  EXPECT_EQ(p.ID, 1u);
  // Emptying one field and changing another tells a full update from one that skips empty fields:
  // the latter would leave the username at "u".
  p.Username = "";
  p.Name = "renamed";
  ASSERT_TRUE(db::Save(*db_, p));  // zero values written too
  auto got = db::First<Person>(*db_, "id = ?", {db::Value(1)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "");
  EXPECT_EQ(got->Name, "renamed");
  // A non-zero key with no row behind it takes a third path: the update finds nothing to change,
  // and the row must go in under the given key 42, not under the next free one.
  Person absent{42, "x", "y", "z@x", "h"};
  ASSERT_TRUE(db::Save(*db_, absent));  // no row with that key: inserted
  EXPECT_EQ(*db::Count<Person>(*db_), 2);
  EXPECT_TRUE(db::First<Person>(*db_, "id = ?", {db::Value(42)}));
}

TEST_F(RecordsTest, TextKeyInsertTwiceFailsSaveTwiceUpdates) {
  Link link{"L1", "http://o", "queued", {}, {}, ""};
  ASSERT_TRUE(db::Create(*db_, link));
  EXPECT_FALSE(link.CreatedAt.IsZero());
  EXPECT_FALSE(link.UpdatedAt.IsZero());
  // The copy keeps the key L1, so a second Create must run into the primary key instead of
  // overwriting the row. Save, further down, is the call that may overwrite.
  Link again = link;
  auto dup = db::Create(*db_, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: links.id");

  Link saved{"L2", "http://o2", "a", {}, {}, ""};
  ASSERT_TRUE(db::Save(*db_, saved));
  saved.Status = "b";
  ASSERT_TRUE(db::Save(*db_, saved));
  // The count of 1 and the status "b" together show that the second Save changed the row in place.
  EXPECT_EQ(*db::Count<Link>(*db_, "id = ?", {db::Value("L2")}), 1);
  auto got = db::First<Link>(*db_, "id = ?", {db::Value("L2")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "b");
}

TEST_F(RecordsTest, AutoTimesAreLocalAndStoredInTheDatabaseForm) {
  Account a;
  a.Host = "h";
  a.IsActive = true;
  // 1749731181 is 12:26:21 UTC on 12 June 2025; the offset of 7200 seconds makes it
  // 14:26:21+02:00. The half second added next must be stored as ".5", without trailing zeros.
  a.ExpiresAt = timefmt::Time::FromUnix(1749731181, 7200).AddSeconds(0);
  a.ExpiresAt.utc += std::chrono::milliseconds(500);
  ASSERT_TRUE(db::Create(*db_, a));
  EXPECT_EQ(a.ID, 1u);
  EXPECT_EQ(a.CreatedAt.offsetSeconds, timefmt::Time::Now().offsetSeconds);
  EXPECT_EQ(Strings(*db_, "SELECT expires_at FROM accounts"),
            std::vector<std::string>{"2025-06-12 14:26:21.5+02:00"});
  EXPECT_EQ(Strings(*db_, "SELECT is_active FROM accounts"), std::vector<std::string>{"1"});
  // Both automatic times of a new row must come from the same instant; two separate clock readings
  // could differ in the stored fraction and make this 0.
  EXPECT_EQ(Strings(*db_, "SELECT created_at = updated_at FROM accounts"),
            std::vector<std::string>{"1"});

  // The update time is cleared so that a non-zero value read back can only have been set by Save.
  // The creation time is kept aside to check that the same Save leaves it alone.
  const timefmt::Time created = a.CreatedAt;
  a.UpdatedAt = timefmt::Time{};
  ASSERT_TRUE(db::Save(*db_, a));
  auto got = db::First<Account>(*db_, "is_active = ?", {db::Value(true)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ExpiresAt, a.ExpiresAt);
  EXPECT_EQ(got->CreatedAt, created);
  EXPECT_FALSE(got->UpdatedAt.IsZero());
  EXPECT_TRUE(got->IsActive);

  // A zero time is stored as NULL, not as a date in year 1 or an empty text.
  Item item{"t", "l", {}};
  ASSERT_TRUE(db::Create(*db_, item));
  EXPECT_EQ(Strings(*db_, "SELECT pub_date FROM items"), std::vector<std::string>{"<null>"});
}

TEST_F(RecordsTest, DeleteNeedsAKeyOrACondition) {
  Person p{0, "u", "n", "u@x", "h"};
  ASSERT_TRUE(db::Create(*db_, p));
  // The calls run while this array is being initialised, with one Person already stored. The count
  // after the loop therefore shows that none of the refused deletes touched that row.
  const struct {
    const char* what;
    Result<std::int64_t> result;
  } refused[] = {
      {"zero key", db::Delete(*db_, Person{})},
      {"empty condition", db::DeleteWhere<Person>(*db_, "", {})},
      {"no key at all", db::Delete(*db_, Item{})},
      {"empty text key", db::Delete(*db_, Link{})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, "WHERE conditions required");
  }
  EXPECT_EQ(*db::Count<Person>(*db_), 1);
  auto gone = db::DeleteWhere<Person>(*db_, "email = ?", {db::Value("u@x")});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);
  // The object still holds its key although its row is gone. Deleting it again is a success that
  // reports 0 rows, so callers must look at the count to learn whether anything was removed.
  auto nothing = db::Delete(*db_, p);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
}

// The columns are selected in another order than the table declares them, with one that no field
// matches. Filling by position would put the name into ID; by name, the extra column is dropped
// and the unselected Path keeps its default, although the row holds "/x".
TEST_F(RecordsTest, RawMatchesColumnsByName) {
  Place p{0, "/x", "X"};
  ASSERT_TRUE(db::Create(*db_, p));
  auto rows =
      db::Raw<Place>(*db_, "SELECT path_name, 'ignored' AS other, ID FROM places WHERE path = ?",
                     {db::Value("/x")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, 1);
  EXPECT_EQ((*rows)[0].PathName, "X");
  EXPECT_EQ((*rows)[0].Path, "");
}

TEST_F(RecordsTest, TransactionsCommitJoinAndRollBack) {
  // The insert itself succeeds; it is the error returned afterwards that must undo it.
  // InTransaction hands that same error back to the caller.
  auto failed = db::InTransaction(*db_, [](db::Db& tx) -> Status {
    Label l{0, "a", 1};
    TRY(db::Create(tx, l));
    return Fail(ErrorCode::Internal, "stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stop");
  EXPECT_EQ(*db::Count<Label>(*db_), 0);

  auto done = db::InTransaction(*db_, [](db::Db& tx) -> Status {
    Label l{0, "b", 1};
    TRY(db::Create(tx, l));
    // Reusing the key just assigned makes the insert collide. Create must keep a non-zero key as
    // given: if it assigned a new one, "c" would be stored and the check below would end the
    // transaction with an error.
    Label dup{l.ID, "c", 1};
    auto inner = db::Create(tx, dup);  // fails inside: only its savepoint is undone
    if (inner) return Fail(ErrorCode::Internal, "duplicate key accepted");
    return {};
  });
  ASSERT_TRUE(done) << done.error().message;
  auto labels = db::FindAll<Label>(*db_);
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ((*labels)[0].Text, "b");
}

TEST_F(RecordsTest, ConcurrentWritersFromSeveralThreads) {
  constexpr int kThreads = 8, kEach = 10;
  // The threads only count failures, and the checks are made after they have ended. The counter is
  // atomic because all eight may raise it at once.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Place p{0, "/t" + std::to_string(t), std::to_string(i)};
        if (!db::Create(*db_, p)) ++failures;
        if (!db::FindAll<Place>(*db_)) ++failures;
        p.PathName += "!";
        if (!db::Save(*db_, p)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db::Count<Place>(*db_), kThreads * kEach);
  // Every row must carry the "!" that its Save added: 8 threads times 10 rows gives 80, and a
  // lower count would mean a lost update.
  EXPECT_EQ(*db::Count<Place>(*db_, "path_name LIKE '%!'"), kThreads * kEach);
}

TEST_F(RecordsTest, StopTokenInterruptsAStatement) {
  // The stop is requested before the statement starts, so the result does not depend on how fast
  // the query runs.
  std::stop_source stop;
  stop.request_stop();
  auto r = db_->Exec("SELECT count(*) FROM people", {}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
}

TEST_F(RecordsTest, FailedStatementsAreLoggedWithPlaceholdersNeverValues) {
  const std::string secret = "s3cr3t-hash-value";
  Person p{0, "u", "n", "u@x", secret};
  ASSERT_TRUE(db::Create(*db_, p));
  ::testing::internal::CaptureStdout();
  // This reuses the stored email, so the insert breaks the unique constraint while the secret is
  // among its bound values. The next two calls fail in other ways, each with the secret bound as
  // well.
  Person dup{0, "u", "n", "u@x", secret};
  EXPECT_FALSE(db::Create(*db_, dup));
  EXPECT_FALSE(db::First<Person>(*db_, "password = ? AND id = ?", {secret, 99}));
  EXPECT_FALSE(db::FindWhere<Person>(*db_, "nope = ?", {secret}));
  EXPECT_TRUE(db::FindAll<Person>(*db_));
  const std::string out =
      testsupport::WithoutSlowStatements(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // The entries are pieces of log lines, cut at the brackets because the text between them is not
  // checked. Each piece is searched for on its own, so their order is not checked either.
  const std::string lines[] = {
      "UNIQUE constraint failed: people.email [",
      "] [rows:0] INSERT INTO `people` (`username`,`name`,`email`,`password`) VALUES (?,?,?,?)\n",
      "record not found [",
      // One line of the log, cut in two to fit.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "] [rows:0] SELECT * FROM `people` WHERE password = ? AND id = ? ORDER BY `people`.`id` "
      "LIMIT 1\n",
      "no such column: nope [",
      "] [rows:0] SELECT * FROM `people` WHERE nope = ?\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  // Three calls failed and each may log exactly one line, so an extra line from any of them is
  // caught here.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;  // the good query is quiet
}

}  // namespace
