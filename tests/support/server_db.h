// The database of a server a test runs (itest::Server), opened beside the running process, as
// another process would open it. nullptr (and a test failure) when it cannot be opened.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/db.h"
#include "tests/integration/fixture.h"

namespace testsupport {

inline std::unique_ptr<db::Db> OpenServerDB(const itest::Server& srv) {
  auto opened = db::Open((srv.Dir() / "varnetto_db.db").string());
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace testsupport
