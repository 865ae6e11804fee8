#include "guard/web_security.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/recorder.h"

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

http::Request request(const std::string& method, const HeaderList& headers) {
  http::Request r;
  r.method = method;
  r.path = "/api/user/create";
  r.remoteAddr = "192.0.2.10:51234";
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

TEST(IsCrossSite, ReadsSecFetchSiteAndOriginAgainstHost) {
  struct Case {
    std::string name;
    HeaderList headers;
    bool crossSite;
  };
  const Case cases[] = {
      {"neither header (a script)", {{"Host", "varnetto.example"}}, false},
      {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"Sec-Fetch-Site in capitals", {{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {"Sec-Fetch-Site same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"Sec-Fetch-Site same-site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"Sec-Fetch-Site none (typed address)", {{"Sec-Fetch-Site", "none"}}, false},
      {"same origin with port",
       {{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4000"}},
       false},
      {"same origin, implied https port",
       {{"Host", "varnetto.example"}, {"Origin", "https://varnetto.example"}},
       false},
      {"same origin, port written on one side only",
       {{"Host", "varnetto.example:443"}, {"Origin", "https://varnetto.example"}},
       false},
      {"host names differ only in case",
       {{"Host", "Varnetto.Example"}, {"Origin", "http://varnetto.example"}},
       false},
      {"IPv6 literal", {{"Host", "[::1]:4000"}, {"Origin", "http://[::1]:4000"}}, false},
      {"foreign origin", {{"Host", "127.0.0.1:4000"}, {"Origin", "https://evil.example"}}, true},
      {"another port", {{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4001"}}, true},
      {"scheme implies another port",
       {{"Host", "varnetto.example"}, {"Origin", "http://varnetto.example:443"}},
       true},
      {"a suffix of our host",
       {{"Host", "varnetto.example"}, {"Origin", "http://evarnetto.example"}},
       true},
      {"opaque origin", {{"Host", "127.0.0.1:4000"}, {"Origin", "null"}}, true},
      {"origin with user info",
       {{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4000@evil.example"}},
       true},
      {"origin without Host", {{"Origin", "http://127.0.0.1:4000"}}, true},
      {"same origin but marked cross-site",
       {{"Host", "127.0.0.1:4000"},
        {"Origin", "http://127.0.0.1:4000"},
        {"Sec-Fetch-Site", "cross-site"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard::IsCrossSite(request("POST", c.headers)), c.crossSite);
  }
}

TEST(FrontDoor, RefusesCrossSiteRequestsThatCanChangeState) {
  struct Case {
    std::string method;
    HeaderList headers;
    bool reachesApp;
  };
  const HeaderList foreign = {{"Host", "127.0.0.1:4000"}, {"Origin", "https://evil.example"}};
  const Case cases[] = {
      {"POST", foreign, false},
      {"PUT", foreign, false},
      {"DELETE", foreign, false},
      {"PATCH", foreign, false},
      {"GET", foreign, true},
      {"HEAD", foreign, true},
      {"POST", {}, true},
      {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? " plain" : " " + c.headers.back().second));
    bool reached = false;
    const http::Handler door = guard::FrontDoor([&](http::ResponseWriter& w, http::Request&) {
      reached = true;
      w.Write("ok");
    });
    http::ResponseRecorder w;
    http::Request r = request(c.method, c.headers);
    door(w, r);
    EXPECT_EQ(reached, c.reachesApp);
    EXPECT_EQ(w.Status(), c.reachesApp ? 200 : 403);
    if (!c.reachesApp) {
      EXPECT_EQ(w.body, "Requête intersite refusée\n");
    }
    // Refused or not, the answer carries the security headers.
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Header().Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(w.Header().Get("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
  }
}

TEST(SameSiteOnly, LetsAGetThroughOnlyFromThisOriginAPersonOrAScript) {
  struct Case {
    std::string name;
    HeaderList headers;
    bool reaches;
  };
  const Case cases[] = {
      {"a script (no header)", {}, true},
      {"our own page", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"a typed address or a bookmark", {{"Sec-Fetch-Site", "None"}}, true},
      {"a sibling subdomain's image", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"another site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"an unknown value", {{"Sec-Fetch-Site", "whatever"}}, false},
      {"a second field that is not ours",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"a foreign Origin without Sec-Fetch-Site",
       {{"Host", "127.0.0.1:4000"}, {"Origin", "https://evil.example"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    const http::Handler guarded = guard::SameSiteOnly([&](http::ResponseWriter& w, http::Request&) {
      reached = true;
      w.Write("ok");
    });
    http::ResponseRecorder w;
    http::Request r = request("GET", c.headers);
    guarded(w, r);
    EXPECT_EQ(reached, c.reaches);
    EXPECT_EQ(w.Status(), c.reaches ? 200 : 403);
  }
}

// A page of another name rebound to our address (DNS rebinding) carries its own name as Host.
TEST(FrontDoor, ServesOnlyLocalhostTheAllowedNamesAndIPLiterals) {
  struct Case {
    std::string name;
    HeaderList headers;
    int status;  // 200: the app answers
  };
  const Case cases[] = {
      {"an IPv4 literal with a port", {{"Host", "127.0.0.1:4000"}}, 200},
      {"a LAN address", {{"Host", "192.168.1.20"}}, 200},
      {"an IPv6 literal", {{"Host", "[::1]:4000"}}, 200},
      {"localhost", {{"Host", "localhost:4000"}}, 200},
      {"localhost in capitals, absolute", {{"Host", "LocalHost.:4000"}}, 200},
      {"an allowed name", {{"Host", "Films.Example.org"}}, 200},
      {"an allowed name with a port", {{"Host", "nas:8080"}}, 200},
      {"no Host at all (HTTP/1.0)", {}, 200},
      {"a rebound name", {{"Host", "attacker.example:4000"}}, 421},
      {"a subdomain of an allowed name", {{"Host", "x.films.example.org"}}, 421},
      {"a name under localhost", {{"Host", "evil.localhost"}}, 421},
      {"a number that is no IPv4 address", {{"Host", "127.0.0.999"}}, 421},
      {"two Host fields", {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}, 400},
      {"an empty Host", {{"Host", ""}}, 400},
      {"a port that is no number", {{"Host", "localhost:x"}}, 400},
      {"user info", {{"Host", "a@localhost"}}, 400},
      {"a space inside", {{"Host", "local host"}}, 400},
      {"a bracket left open", {{"Host", "[::1"}}, 400},
      {"brackets around no IPv6 address", {{"Host", "[localhost]"}}, 400},
      {"an unbracketed IPv6 address", {{"Host", "::1"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    const http::Handler door = guard::FrontDoor(
        [&](http::ResponseWriter& w, http::Request&) {
          reached = true;
          w.Write("ok");
        },
        {"films.example.org", "nas"});
    http::ResponseRecorder w;
    http::Request r = request("GET", c.headers);
    door(w, r);
    EXPECT_EQ(reached, c.status == 200);
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 421) {
      EXPECT_NE(w.body.find("VARNETTO_ALLOWED_HOSTS"), std::string::npos) << w.body;
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(AllowMediaFrom, WidensOnlyThatAnswersPolicyToTheVideosOrigin) {
  struct Case {
    std::string url, policy;
  };
  const std::string base = "default-src 'self'; frame-ancestors 'none'";
  const Case cases[] = {
      {"https://srv-7.debrid.example/dl/abc/film.mkv",
       "default-src 'self'; media-src 'self' https://srv-7.debrid.example; frame-ancestors 'none'"},
      {"HTTP://127.0.0.1:9/stream/x?y=1",
       "default-src 'self'; media-src 'self' HTTP://127.0.0.1:9; frame-ancestors 'none'"},
      // Nothing that could end the directive or add a source gets in.
      {"https://a.example;script-src/x", base},
      {"https://a.example script-src *", base},
      {"https://user@a.example/x", base},
      {"javascript://a.example/x", base},
      {"data:video/mp4;base64,AAAA", base},
      {"", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    http::ResponseRecorder w;
    const http::Handler door = guard::FrontDoor(
        [&](http::ResponseWriter& w, http::Request&) { guard::AllowMediaFrom(w, c.url); });
    http::Request r = request("GET", {});
    door(w, r);
    EXPECT_EQ(w.Header().Get("Content-Security-Policy"), c.policy);
  }
}

TEST(ProxyHeaders, CountOnlyWhenTheProxyIsTrusted) {
  struct Case {
    std::string name;
    bool trustProxy;
    std::string remote;
    HeaderList headers;
    bool https;
    std::string client;
  };
  const Case cases[] = {
      {"direct, nothing forwarded", false, "192.0.2.10:51234", {}, false, "192.0.2.10"},
      {"direct IPv6", false, "[2001:db8::1]:443", {}, false, "2001:db8::1"},
      {"forged headers without a trusted proxy",
       false,
       "192.0.2.10:51234",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "198.51.100.1"}},
       false,
       "192.0.2.10"},
      {"trusted proxy",
       true,
       "127.0.0.1:40000",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-For", "198.51.100.1"}},
       true,
       "198.51.100.1"},
      {"trusted proxy appends to what the client sent",
       true,
       "127.0.0.1:40000",
       {{"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-For", "10.9.9.9, 198.51.100.1"}},
       true,
       "198.51.100.1"},
      {"trusted proxy, plain http",
       true,
       "127.0.0.1:40000",
       {{"X-Forwarded-Proto", "http"}},
       false,
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings settings;
    settings.trustProxy = c.trustProxy;
    http::Request r = request("POST", c.headers);
    r.remoteAddr = c.remote;
    EXPECT_EQ(guard::OverHTTPS(r, settings), c.https);
    EXPECT_EQ(guard::ClientAddress(r, settings), c.client);
  }
}

}  // namespace
