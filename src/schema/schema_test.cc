// The application's schema as the migration keeps it: every table column for column, its keys,
// constraints and indexes, a second run that changes nothing, what the tables' own constraints
// and columns keep, and the process's start on a fresh database. The record operations and the
// migration themselves are tested beside db, on records of their tests' own.
#include "schema/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/download_job.h"
#include "models/models.h"
#include "platform/ascii.h"
#include "query/query.h"
#include "tests/support/slow_statements.h"
#include "tests/support/temp_db.h"

namespace {

namespace fs = std::filesystem;

using testsupport::OpenOrFail;
using testsupport::Strings;
using testsupport::TempDir;

// One column as SQLite reports it. pk is the column's place in the primary key counted from 1, and
// 0 for a column outside the key.
struct Column {
  std::string name, type;
  int pk;
};

std::vector<Column> tableInfo(db::Db& d, const std::string& table) {
  std::vector<Column> cols;
  auto st = d.Prepare("PRAGMA table_info(`" + table + "`)");
  EXPECT_TRUE(st);
  while (*st->Step()) cols.push_back({st->Text(1), st->Text(2), static_cast<int>(st->Int64(5))});
  return cols;
}

// Gives each test its own freshly migrated database file. Members are destroyed in reverse order,
// so db_ goes before dir_ and the handle never outlives the directory object holding its file.
class SchemaTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use db_ without
  // checking it.
  void SetUp() override {
    db_ = OpenOrFail(dir_.File("test.db"));
    auto migrated = db::Migrate(*db_, schema::Tables());
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
  TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

// Compares the migrated database with a list written out by hand, not derived from the
// descriptors, so a changed record type fails here until the list is changed too.
TEST_F(SchemaTest, FreshSchemaHasEveryTableColumnForColumn) {
  struct Table {
    std::string name;
    std::vector<Column> columns;
  };
  const Column id{"id", "integer", 1};
  const Column textID{"id", "text", 1};
  // These two serve only the tables whose timestamps are declared datetime. Others declare the
  // same names as text or integer and spell them out, as media_items and sessions do.
  const Column created{"created_at", "datetime", 0}, updated{"updated_at", "datetime", 0};
  auto text = [](std::string n) { return Column{std::move(n), "text", 0}; };
  auto integer = [](std::string n) { return Column{std::move(n), "integer", 0}; };
  auto real = [](std::string n) { return Column{std::move(n), "real", 0}; };
  // The order matters as much as the content: it is the creation order that the names check below
  // expects. "files" stands once, with the columns of debridlink::File, although two record types
  // describe it.
  const std::vector<Table> expected = {
      {"users",
       {id, text("username"), text("name"), text("email"), text("password"), text("role")}},
      {"files",
       {textID, text("name"), integer("size"), text("link"), text("parent_id"), created, updated}},
      {"library_sections",
       {id, text("name"), integer("section_type"), text("language"), text("uuid"),
        text("created_at"), text("updated_at")}},
      {"media_items",
       {id, integer("metadata_item_id"), integer("duration"), integer("bitrate"), integer("width"),
        integer("height"), real("aspect_ratio"), text("audio_codec"), text("video_codec"),
        text("container"), text("created_at"), text("updated_at")}},
      {"media_parts",
       {id, integer("media_item_id"), text("file"), integer("duration"), integer("size"),
        text("indexes"), text("created_at"), text("updated_at")}},
      {"metadata_items",
       {id, integer("library_section_id"), integer("parent_id"), integer("metadata_type"),
        text("guid"), text("title"), text("title_sort"), text("original_title"), text("studio"),
        real("rating"), text("content_rating"), text("tagline"), text("summary"), integer("index"),
        integer("duration"), text("release_date"), text("created_at"), text("updated_at"),
        text("user_thumb_url")}},
      {"section_locations",
       {id, integer("library_section_id"), text("root_path"), text("created_at"),
        text("updated_at")}},
      {"tags", {id, text("tag"), integer("tag_type")}},
      {"taggings", {id, integer("metadata_item_id"), integer("tag_id"), integer("index")}},
      {"path_downloads", {id, text("path"), text("path_name")}},
      {"links",
       {textID, text("original_link"), text("download_link"), text("host"), text("status"), created,
        updated}},
      {"rss_feeds", {textID, text("url"), {"enabled", "numeric", 0}, created, updated}},
      {"rss_items", {text("title"), text("link"), {"pub_date", "datetime", 0}}},
      {"torrents",
       {textID,
        text("name"),
        text("status"),
        integer("progress"),
        {"added", "datetime", 0},
        created,
        updated}},
      {"debrid_accounts",
       {id,
        text("host"),
        text("username"),
        text("password"),
        {"is_active", "numeric", 0},
        text("access_token"),
        text("refresh_token"),
        {"expires_at", "datetime", 0},
        created,
        updated}},
      {"download_jobs",
       {id,
        text("remote_id"),
        text("file_name"),
        text("status"),
        text("speed"),
        text("stream_url"),
        text("error_msg"),
        created,
        updated,
        text("link"),
        integer("path_id"),
        text("copy_state"),
        integer("copy_bytes"),
        integer("copy_size"),
        integer("copy_speed"),
        text("copy_error"),
        text("download_url"),
        text("saved_file"),
        integer("film_id"),
        text("attempts")}},
      {"sessions",
       {textID, integer("user_id"), integer("created_at"), integer("expires_at"),
        integer("last_seen_at"), text("user_agent")}},
      {"film_subtitles", {id, text("video_file"), text("file"), text("language")}},
      {"ignored_files", {id, text("file"), text("title"), integer("at")}},
      {"film_states",
       {{"metadata_item_id", "integer", 1},
        {"pinned", "numeric", 0},
        {"weak", "numeric", 0},
        {"second", "numeric", 0}}},
      {"film_details",
       {{"tmdb_id", "integer", 1}, integer("runtime"), text("director"), text("backdrop_path")}},
      {"film_genres", {id, integer("tmdb_id"), text("genre")}},
      {"film_cast", {id, integer("tmdb_id"), text("name"), text("character")}},
      {"media_probes",
       {id,
        text("file"),
        integer("file_size"),
        integer("file_mtime"),
        text("error"),
        text("container"),
        integer("duration_ms"),
        text("video_codec"),
        text("video_profile"),
        integer("video_level"),
        text("pixel_format"),
        integer("width"),
        integer("height"),
        {"hdr", "numeric", 0},
        text("keyframes"),
        text("probed_at")}},
      {"media_streams",
       {id,
        integer("probe_id"),
        text("kind"),
        integer("stream_index"),
        integer("kind_order"),
        text("codec"),
        integer("channels"),
        text("language"),
        text("title"),
        {"is_default", "numeric", 0},
        {"forced", "numeric", 0},
        {"picture", "numeric", 0}}},
      {"watch_positions",
       {id,
        text("user_film"),
        integer("user_id"),
        integer("film_id"),
        integer("position_ms"),
        integer("duration_ms"),
        {"seen", "numeric", 0},
        integer("updated_at")}},
  };
  // The names alone are compared first, so that a missing, extra or misplaced table shows up as
  // one difference between two lists.
  std::vector<std::string> names;
  names.reserve(expected.size());
  for (const Table& t : expected) names.push_back(t.name);
  // The engine's own sqlite_sequence comes with the first AUTOINCREMENT table.
  names.insert(names.begin() + 1, "sqlite_sequence");
  // Rows of sqlite_master follow creation when sorted by rowid, and the type filter leaves the
  // indexes out. The expected start is users, sqlite_sequence, files: users is the first table
  // with AUTOINCREMENT, so the engine's table lands at position 1.
  EXPECT_EQ(Strings(*db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            names);
  for (const Table& t : expected) {
    SCOPED_TRACE(t.name);
    const std::vector<Column> got = tableInfo(*db_, t.name);
    // Must be fatal: the loop below indexes both lists by the size of the first, and would read
    // past the end of the expected columns if the table had more.
    ASSERT_EQ(got.size(), t.columns.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, t.columns[i].name);
      // The engine reports the declared type of a rowid key in capitals.
      EXPECT_TRUE(ascii::EqualFold(got[i].type, t.columns[i].type)) << got[i].name;
      EXPECT_EQ(got[i].pk, t.columns[i].pk) << got[i].name;
    }
  }
}

TEST_F(SchemaTest, FreshSchemaDeclaresKeysConstraintAndIndex) {
  // Fetches the CREATE statement as the engine stored it. at(0) throws when the name is unknown,
  // so a missing table fails the test instead of reading an empty list.
  const auto sql = [&](const std::string& table) {
    return Strings(*db_, "SELECT sql FROM sqlite_master WHERE name = '" + table + "'").at(0);
  };
  // AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one.
  EXPECT_NE(sql("users").find("`id` integer PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(sql("users").find("CONSTRAINT `uni_users_email` UNIQUE (`email`)"), std::string::npos);
  // A text key is declared in a clause of its own and cannot carry AUTOINCREMENT, which SQLite
  // accepts only on an integer primary key.
  EXPECT_NE(sql("links").find("PRIMARY KEY (`id`)"), std::string::npos);
  EXPECT_EQ(sql("links").find("AUTOINCREMENT"), std::string::npos);
  // The whole list is compared, so a second index on download_jobs would fail here as well as a
  // missing one.
  EXPECT_EQ(Strings(*db_, "SELECT name FROM pragma_index_list('download_jobs')"),
            std::vector<std::string>{"idx_download_jobs_remote_id"});
  EXPECT_EQ(Strings(*db_, "SELECT name FROM pragma_index_info('idx_download_jobs_remote_id')"),
            std::vector<std::string>{"remote_id"});
  // Origin "u" marks an index that SQLite made for a UNIQUE constraint, here the one on email. The
  // integer key is the rowid itself and needs no index, so "u" is the only entry.
  EXPECT_EQ(Strings(*db_, "SELECT origin FROM pragma_index_list('users')"),
            std::vector<std::string>{"u"});
  EXPECT_TRUE(Strings(*db_, "SELECT name FROM pragma_index_list('rss_items')").empty());
  // The columns a request looks rows up by.
  const struct {
    const char* table;
    const char* index;
    const char* column;
  } lookups[] = {{"media_parts", "idx_media_parts_file", "file"},
                 {"media_parts", "idx_media_parts_media_item_id", "media_item_id"},
                 {"media_items", "idx_media_items_metadata_item_id", "metadata_item_id"},
                 {"debrid_accounts", "idx_debrid_accounts_is_active", "is_active"},
                 {"library_sections", "idx_library_sections_name", "name"}};
  // Membership is enough for the index list, since a table may have several: media_parts is looked
  // up here by two of its own. The columns of each index are compared exactly, so an index widened
  // to a second column fails.
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.index);
    const auto indexes =
        Strings(*db_, std::string("SELECT name FROM pragma_index_list('") + l.table + "')");
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), l.index), indexes.end());
    EXPECT_EQ(Strings(*db_, std::string("SELECT name FROM pragma_index_info('") + l.index + "')"),
              std::vector<std::string>{l.column});
  }
  // The scan's lookup of a known file searches the index instead of reading the whole table.
  auto plan = db_->Prepare("EXPLAIN QUERY PLAN SELECT count(*) FROM media_parts WHERE file = ?");
  // Explaining a statement does not run it, so the parameter can stay unbound. One step is enough,
  // as the plan for a lookup in a single table starts with the row that names its access path.
  ASSERT_TRUE(plan && *plan->Step());
  // Field 3 of a plan row is the readable detail, which names the index when one is used.
  EXPECT_NE(plan->Text(3).find("idx_media_parts_file"), std::string::npos) << plan->Text(3);
}

// The "files" table is made from debridlink::File, so models::Files names two columns that the
// table lacks: the query layer reports the engine's error for them.
TEST_F(SchemaTest, FilesDescriptorsNameColumnsThatDoNotExist) {
  auto q = query::Use(*db_);
  // Name is a column the table does have, so this query succeeds and shows that the failures below
  // come from the columns, not from the table or the query layer.
  EXPECT_TRUE(q.Files.Where(q.Files.Name.Eq("x")).Find());
  // Both queries run while the array is being filled; the loop only inspects their results. Each
  // label doubles as the column name in the expected message, so "comment" must give "no such
  // column: files.comment".
  const struct {
    const char* what;
    Result<std::vector<models::Files>> result;
  } cases[] = {{"comment", q.Files.Where(q.Files.Comment.Eq("x")).Find()},
               {"path", q.Files.Where(q.Files.Path.Eq("x")).Find()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, std::string("no such column: files.") + c.what);
  }
}

// Migrates twice more, first on the handle that made the tables and then on a second handle opened
// on the same file, so that nothing remembered by the first handle can explain the result.
TEST_F(SchemaTest, SecondMigrationChangesNothing) {
  // ifnull is needed because the indexes SQLite makes for constraints have no SQL text, and
  // joining a string with NULL gives NULL for the whole row.
  const std::string dump =
      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master";
  const auto before = Strings(*db_, dump);
  ASSERT_TRUE(db::Migrate(*db_, schema::Tables()));
  auto again = OpenOrFail(dir_.File("test.db"));
  ASSERT_TRUE(db::Migrate(*again, schema::Tables()));
  EXPECT_EQ(Strings(*again, dump), before);
}

// Users a and b share a username and differ in email; c has another username but the email of a.
// Only c may be refused, which shows that the constraint is on email alone.
TEST_F(SchemaTest, UniqueEmailButSameUsernameAndLongNamesKept) {
  // 300 characters must come back whole: a text column has no declared length that could cut them.
  const std::string longName(300, 'n');
  models::User a{0, longName, "A", "same@x", "h"};
  models::User b{0, longName, "B", "other@x", "h"};
  models::User c{0, "c", "C", "same@x", "h"};
  ASSERT_TRUE(db::Create(*db_, a));
  ASSERT_TRUE(db::Create(*db_, b));
  auto dup = db::Create(*db_, c);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: users.email");
  EXPECT_EQ(dup.error().code, ErrorCode::Conflict);
  // A refused insert leaves the key at 0, so the record cannot be mistaken for a stored one.
  EXPECT_EQ(c.ID, 0u);
  // Finds the row only if Create wrote the new key back into a, which started with ID 0.
  auto got = db::First<models::User>(*db_, "id = ?", {db::Value(std::int64_t(a.ID))});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, longName);
  // a and b are the two rows; the refused c left nothing behind.
  EXPECT_EQ(*db::Count<models::User>(*db_), 2);
}

// Saves a job and reads it back as a new object, so the values compared come from the row and not
// from the record that was saved.
TEST_F(SchemaTest, ADownloadJobRowKeepsWhatARestartNeeds) {
  download::DownloadJob job;
  job.RemoteID = "r1";
  job.Status = "downloaded";
  job.StreamURL = "https://stream/x";
  job.ErrorMsg = "boom";
  job.Link = "http://l";
  // A negative value checks that the sign survives the trip through the integer column.
  job.PathID = -3;
  ASSERT_TRUE(db::Save(*db_, job));
  auto got = db::First<download::DownloadJob>(*db_, "remote_id = ?", {db::Value("r1")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "downloaded");
  EXPECT_EQ(got->StreamURL, "https://stream/x");
  EXPECT_EQ(got->ErrorMsg, "boom");
  EXPECT_EQ(got->Link, "http://l");
  EXPECT_EQ(got->PathID, -3);
}

}  // namespace

namespace {

// Collects what the process writes on stdout while it lives.
class StdoutCapture {
 public:
  // Redirects the descriptor rather than the stream, so text is caught however it is written to
  // stdout. The flush comes first: anything still buffered would otherwise end up in the capture.
  // The duplicate kept in saved_ is what restore() later puts back.
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  // Gives stdout back even when a failed assertion leaves the test before Text() is called.
  ~StdoutCapture() { restore(); }
  // Ends the capture and returns what was written. restore() has to run first, because it flushes
  // the last buffered text into the file. The rewind is needed since the redirected descriptor
  // shares its offset with file_, which the writes left at the end. A second call returns the same
  // text again.
  std::string Text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Runs at most once: Text() and the destructor both call it, and the second call finds saved_ at
  // -1. The flush must precede the switch back, or buffered text would go to the real stdout
  // instead of the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  // Duplicate of the original stdout while the capture is on, -1 once it has been put back.
  int saved_ = -1;
};

// InitDB is given no path and creates its file in the working directory, so the test moves into a
// temporary directory first and looks for the file there.
TEST(DbInit, CreatesMigratesAndAnnouncesInTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.File(""));
  std::string out;
  {
    // Starts before InitDB so that its announcement is caught. The text is taken while d is still
    // open, so output from closing the database is not part of it.
    StdoutCapture capture;
    auto d = db::InitDB(schema::Tables());
    ASSERT_TRUE(d);
    EXPECT_EQ(*db::Count<models::User>(*d), 0);
    out = testsupport::WithoutSlowStatements(capture.Text());
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(before);
  // Exact equality: one more line printed during the start fails the test, apart from what
  // WithoutSlowStatements removes.
  EXPECT_EQ(out, "Auto migration completed\n");
  struct stat info {};
  ASSERT_EQ(::stat(dir.File("varnetto_db.db").c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and
  // write, and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DbInitDeathTest, UnopenableFileEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so it repeats the lines above the death statement, with a temporary directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  fs::create_directory(dir.File("varnetto_db.db"));  // a directory cannot be opened as a database
  const fs::path before = fs::current_path();
  fs::current_path(dir.File(""));
  // The child must exit normally with code 1, not die from a signal, and the message is looked for
  // in its stderr.
  EXPECT_EXIT(db::InitDB(schema::Tables()), ::testing::ExitedWithCode(1),
              "failed to connect database");
  // Only the child ends; the parent goes on and has to leave the temporary directory itself.
  fs::current_path(before);
}

}  // namespace
