#include "download/job_pages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace download {
namespace {

TEST(Downloads, JobTitleIsTheLinksLastPathSegment) {
  struct Case {
    std::string_view link, title;
  };
  const Case cases[] = {
      {"https://host.example/films/big-buck-bunny.mkv", "big-buck-bunny.mkv"},
      {"https://h/a/Big%20Buck%20Bunny.mkv?token=x#t=1", "Big Buck Bunny.mkv"},
      {"https://h/dir/", "dir"},
      {"https://host.example", "host.example"},
      {"https://host.example/", "host.example"},
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"https://h/a/%ZZ.mkv", "%ZZ.mkv"},
      {"https://h/a/line%0Abreak", "line%0Abreak"},
      {"https://", ""},
      {"plain words", "plain words"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(JobTitle(c.link), c.title);
  }
}

}  // namespace
}  // namespace download
