// temp_db: the one way a test gets a database of its own. TempDir is a fresh temporary directory
// (ctest runs test cases in processes of their own, at the same time), removed with everything
// in it when the TempDir goes. TempDB is a database file in a TempDir of its own, opened with the
// pool bound given and migrated with the given tables, closed and removed with its directory
// when the TempDB goes. Both record a test failure when they cannot be made. OpenOrFail and
// Strings open another file and read a column, for the tests that look at files themselves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "db/db.h"

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnetto-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

class TempDB {
 public:
  explicit TempDB(const std::vector<db::TableSchema>& tables = {},
                  std::size_t connections = db::DefaultConnections()) {
    if (dir_.Path().empty()) return;
    auto opened = db::Open(File(), connections);
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    db_ = std::move(*opened);
    const Status migrated = db::Migrate(*db_, tables);
    if (!migrated) ADD_FAILURE() << migrated.error().message;
  }
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  db::Db& operator*() { return *db_; }
  db::Db* operator->() { return db_.get(); }
  // The directory of the database, for the files a test keeps beside it.
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  // The database file.
  std::string File() const { return dir_.File("test.db"); }
  // Closes the database before its directory goes (the tasks that used it have ended).
  void Close() { db_.reset(); }

 private:
  TempDir dir_;  // declared first: it goes after the database is closed
  std::unique_ptr<db::Db> db_;
};

// Opens the database file at `path` without migrating it; nullptr (and a test failure) when it
// cannot be opened.
inline std::unique_ptr<db::Db> OpenOrFail(const std::string& path) {
  auto opened = db::Open(path);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  return opened ? std::move(*opened) : nullptr;
}

// The first column of every row `sql` gives, as text ("<null>" for NULL).
inline std::vector<std::string> Strings(db::Db& d, const std::string& sql) {
  std::vector<std::string> out;
  auto st = d.Prepare(sql);
  EXPECT_TRUE(st) << sql;
  while (st && *st->Step()) out.push_back(st->IsNull(0) ? "<null>" : st->Text(0));
  return out;
}

}  // namespace testsupport
