#include "platform/http/file_cache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace http::internal {
namespace {

std::shared_ptr<const CachedFile> fileOf(std::size_t bytes) {
  auto entry = std::make_shared<CachedFile>();
  entry->plain = Prepare(200, {}, std::string(bytes, 'x'));
  return entry;
}

// The table stays within its total: a new entry pushes the oldest out, one larger than the
// whole is never kept, and putting a name again replaces its entry.
TEST(FileCache, StaysWithinItsBoundOldestOutFirst) {
  const std::size_t one = fileOf(1000)->Bytes() + 2;  // an entry of 1000 bytes named "/a"
  FileCache cache({2000, 3 * one, std::chrono::nanoseconds(0)});
  cache.Put("/a", fileOf(1000));
  cache.Put("/b", fileOf(1000));
  cache.Put("/c", fileOf(1000));
  EXPECT_EQ(cache.Bytes(), 3 * one);
  cache.Put("/d", fileOf(1000));
  EXPECT_EQ(cache.Find("/a"), nullptr);
  for (const char* name : {"/b", "/c", "/d"}) EXPECT_NE(cache.Find(name), nullptr) << name;
  EXPECT_EQ(cache.Bytes(), 3 * one);

  cache.Put("/b", fileOf(1000));  // /b is now the newest
  cache.Put("/e", fileOf(1000));
  EXPECT_EQ(cache.Find("/c"), nullptr);
  EXPECT_NE(cache.Find("/b"), nullptr);

  cache.Put("/huge", fileOf(4 * one));
  EXPECT_EQ(cache.Find("/huge"), nullptr);
  cache.Drop("/b");
  EXPECT_EQ(cache.Find("/b"), nullptr);
  EXPECT_EQ(cache.Bytes(), 2 * one);
}

// A file is kept only within the size per file and once unchanged for the settle time.
TEST(FileCache, KeepsSmallFilesThatHaveSettled) {
  FileCache cache({100, 1 << 20, std::chrono::seconds(10)});
  struct stat st {};
  st.st_ctim.tv_sec = std::time(nullptr) - 60;
  st.st_size = 100;
  EXPECT_TRUE(cache.Keeps(st));
  st.st_size = 101;
  EXPECT_FALSE(cache.Keeps(st));
  st.st_size = 100;
  st.st_ctim.tv_sec = std::time(nullptr) - 1;
  EXPECT_FALSE(cache.Keeps(st));
  st.st_ctim.tv_sec = std::time(nullptr) + 60;  // a time ahead of the clock is not settled
  EXPECT_FALSE(cache.Keeps(st));
}

}  // namespace
}  // namespace http::internal
