/*
 * Checks the settings' text parsing with tables of inputs and expected results: host names out of
 * URLs, one bounded number out of an environment variable, and a host list. The number can only be
 * reached through FromEnvironment, so that test writes to the environment of the whole process,
 * sets or unsets its variable before each read and removes it at the end.
 */
#include "platform/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Userinfo, port, path and the brackets of an IPv6 literal all go, and a URL without a scheme
// still yields its host.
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

// The pool's bound: a number from 1 to 256, else the default (0) and a line on stderr.
TEST(FromEnvironment, DatabaseConnections) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t connections;
    // Tells a refused value from an unset one, as both leave 0: an explicit "0" warns, an unset
    // variable does not.
    bool warned;
  };
  const Case cases[] = {{nullptr, 0, false}, {"8", 8, false}, {"256", 256, false}, {"0", 0, true},
                        {"257", 0, true},    {"-3", 0, true}, {"eight", 0, true},  {"8 ", 0, true}};
  ::setenv("VARNETTO_SECRET_KEY", "a key", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("VARNETTO_DB_CONNECTIONS");
    } else {
      ::setenv("VARNETTO_DB_CONNECTIONS", c.value, 1);
    }
    testing::internal::CaptureStderr();
    const config::Settings settings = config::FromEnvironment();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.dbConnections, c.connections);
    // Only the variable's name is looked for, so the warning's wording may change and other lines
    // on stderr do not count.
    EXPECT_EQ(err.find("VARNETTO_DB_CONNECTIONS") != std::string::npos, c.warned) << err;
  }
  ::unsetenv("VARNETTO_DB_CONNECTIONS");
}

TEST(ParseHostList, KeepsLowerCaseNamesWithoutTheFinalDot) {
  EXPECT_EQ(config::ParseHostList(" Films.Example.org., nas,,  "),
            (std::vector<std::string>{"films.example.org", "nas"}));
  EXPECT_TRUE(config::ParseHostList("").empty());
}

}  // namespace
