// The migration of a file made by an older version: missing columns, indexes and unique
// constraints are added to the tables it has, its rows and its own columns are kept, and a
// second run changes nothing. On records of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "tests/support/temp_db.h"

namespace {

// A table the old file has with its key, its unique column without the constraint, and a
// column of its own; the descriptor declares the unique column between two missing ones.
struct Subscriber {
  std::uint64_t ID = 0;
  std::string Nick;
  std::string Email;
  std::string Role;
};
// A table the old file has with its key alone; the columns added are read back as zero values.
struct Job {
  std::uint64_t ID = 0;
  std::string RemoteID;
  std::string Status;
  std::int64_t PathID = 0;
  timefmt::Time CreatedAt;
};

}  // namespace

namespace record {
template <>
struct Table<Subscriber> {
  static constexpr std::string_view kName = "subscribers";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Subscriber::ID, kPrimaryKey | kAutoIncrement),
                 Col("nick", "Nick", &Subscriber::Nick),
                 Col("email", "Email", &Subscriber::Email).Unique("uni_subscribers_email"),
                 Col("role", "Role", &Subscriber::Role)};
};
template <>
struct Table<Job> {
  static constexpr std::string_view kName = "jobs";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Job::ID, kPrimaryKey | kAutoIncrement),
                 Col("remote_id", "RemoteID", &Job::RemoteID).Index("idx_jobs_remote_id"),
                 Col("status", "Status", &Job::Status), Col("path_id", "PathID", &Job::PathID),
                 Col("created_at", "CreatedAt", &Job::CreatedAt, kAutoCreateTime)};
};
}  // namespace record

namespace {

using testsupport::OpenOrFail;
using testsupport::Strings;

TEST(DbMigration, AddsMissingColumnsIndexesAndConstraintsKeepingRows) {
  const std::vector<db::TableSchema> tables = db::SchemasOf<Subscriber, Job>();
  testsupport::TempDir dir;
  auto d = OpenOrFail(dir.File("old.db"));
  ASSERT_TRUE(
      d->Exec("CREATE TABLE subscribers (id integer PRIMARY KEY AUTOINCREMENT, email text, "
              "extra text)"));
  ASSERT_TRUE(d->Exec("INSERT INTO subscribers (email, extra) VALUES ('a@x', 'kept')"));
  ASSERT_TRUE(d->Exec("CREATE TABLE jobs (id integer PRIMARY KEY AUTOINCREMENT)"));
  ASSERT_TRUE(d->Exec("INSERT INTO jobs (id) VALUES (7)"));
  ASSERT_TRUE(db::Migrate(*d, tables));

  EXPECT_EQ(Strings(*d, "SELECT name FROM pragma_table_info('subscribers')"),
            (std::vector<std::string>{"id", "email", "extra", "nick", "role"}));
  EXPECT_EQ(
      Strings(*d, "SELECT email || '/' || extra || '/' || ifnull(nick, 'null') FROM subscribers"),
      std::vector<std::string>{"a@x/kept/null"});
  EXPECT_EQ(Strings(*d,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                    "'subscribers'"),
            std::vector<std::string>{"uni_subscribers_email"});
  Subscriber dup{0, "u", "a@x", ""};
  auto created = db::Create(*d, dup);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, ErrorCode::Conflict);

  auto jobs = db::FindAll<Job>(*d);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ID, 7u);
  EXPECT_EQ(Strings(*d, "SELECT name FROM pragma_index_list('jobs')"),
            std::vector<std::string>{"idx_jobs_remote_id"});

  const std::string dump =
      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master";
  const auto before = Strings(*d, dump);
  ASSERT_TRUE(db::Migrate(*d, tables));
  EXPECT_EQ(Strings(*d, dump), before);
}

}  // namespace
