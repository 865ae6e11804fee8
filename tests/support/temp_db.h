// A database of a test's own: a file in a fresh temporary directory (ctest runs test cases in
// processes of their own, at the same time), migrated with the given tables, removed with its
// directory when the TempDB goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"

namespace testsupport {

class TempDB {
 public:
  explicit TempDB(const std::vector<db::TableSchema>& tables) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnetto-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    auto opened = db::Open((dir_ / "test.db").string());
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    db_ = std::move(*opened);
    const Status migrated = db::Migrate(*db_, tables);
    if (!migrated) ADD_FAILURE() << migrated.error().message;
  }
  ~TempDB() {
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  db::Db& operator*() { return *db_; }
  db::Db* operator->() { return db_.get(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<db::Db> db_;
};

}  // namespace testsupport
