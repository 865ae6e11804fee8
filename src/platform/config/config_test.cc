#include "platform/config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostOf, GivesTheHostNameAlone) {
  struct Case {
    std::string url, host;
  };
  const Case cases[] = {
      {"https://debrid-link.com", "debrid-link.com"},
      {"https://debrid-link.com:443/api/v2/", "debrid-link.com"},
      {"http://user:pw@example.org/x?y#z", "example.org"},
      {"http://127.0.0.1:9", "127.0.0.1"},
      {"http://[::1]:8080/", "::1"},
      {"example.net/path", "example.net"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(config::HostOf(c.url), c.host);
  }
}

}  // namespace
