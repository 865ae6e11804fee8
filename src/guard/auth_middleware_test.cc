#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard/guard.h"
#include "jwt/jwt.h"
#include "jwt/jwt_internal.h"
#include "platform/http/limits.h"
#include "platform/http/recorder.h"
#include "platform/log/log.h"

namespace {

constexpr std::string_view kKey = "guard-key";

std::string craft(const std::string& claims, const std::string& alg = "HS256") {
  using jwt::internal::Base64URLEncode;
  const std::string input =
      Base64URLEncode(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + Base64URLEncode(claims);
  return input + "." + Base64URLEncode(jwt::internal::HMACDigest(alg, kKey, input).value_or(""));
}

struct Outcome {
  int status = 0;
  std::string body, out, username, sid, location;
  bool nextCalled = false;
  bool handedOver = false;      // tried on the loop, then answered on a handler thread
  int holds = 0, releases = 0;  // answers held back on the loop until their line was out
};

// The sessions the guard is shown: only "live" is.
bool liveOnly(std::string_view sid) { return sid == "live"; }
// What memory tells of them: "live" is known live, "gone" known ended, the rest only the table.
std::optional<bool> knownLive(std::string_view sid) {
  if (sid == "live") return true;
  if (sid == "gone") return false;
  return std::nullopt;
}

// One request through the guard, on a handler thread or, `onLoop`, as the server answers a
// request tried on its event loop: there first, then on a handler thread with a fresh writer
// when the loop hands it over.
Outcome run(const std::vector<std::string>& cookieHeaders,
            const std::function<void(http::Request&)>& shape = {}, bool onLoop = false) {
  config::Settings settings;
  settings.secretKey = std::string(kKey);
  Outcome o;
  const http::Handler guarded = guard::AuthMiddleware(
      settings, liveOnly, knownLive)([&o](http::ResponseWriter& w, http::Request& r) {
    o.nextCalled = true;
    o.username = r.ContextValue("username");
    o.sid = r.ContextValue("sid");
    w.Write("next");
  });
  http::ResponseRecorder tried;
  tried.onLoop = onLoop;
  http::ResponseRecorder thread;
  http::Request r;
  r.method = "GET";
  r.path = "/dashboard";
  r.target = "/dashboard";
  for (const auto& c : cookieHeaders) r.headers.Add("Cookie", c);
  if (shape) shape(r);
  testing::internal::CaptureStdout();
  guarded(tried, r);
  o.handedOver = tried.handedOver;
  if (o.handedOver) guarded(thread, r);
  logging::Flush();  // a line from the loop is written by the logger's thread
  o.out = testing::internal::GetCapturedStdout();
  o.holds = tried.holds;
  o.releases = tried.releases;
  const http::ResponseRecorder& w = o.handedOver ? thread : tried;
  o.status = w.Status();
  o.body = w.body;
  o.location = w.headers.Get("Location");
  return o;
}

TEST(AuthMiddleware, Steps) {
  const std::string future = std::to_string(jwt::NowUnix() + 600);
  const std::string good = craft(R"({"exp":)" + future + R"(,"sid":"live","username":"alice"})");
  struct Case {
    std::string name;
    std::vector<std::string> cookies;
    int status;
    std::string body, out, username;
  };
  const Case cases[] = {
      {"no cookie",
       {},
       401,
       "Token manquant ou invalide\n",
       "Erreur : cookie 'token' manquant ou illisible : http: named cookie not present\n",
       ""},
      {"valid", {"token=" + good}, 200, "next", "Utilisateur authentifié : alice\n", "alice"},
      {"first of two token cookies",
       {"a=1; token=" + good + "; token=x"},
       200,
       "next",
       "Utilisateur authentifié : alice\n",
       "alice"},
      {"first token bad",
       {"token=x; token=" + good},
       401,
       "Token invalide\n",
       "Erreur lors de la validation du token : token is malformed: token contains an invalid "
       "number of segments\n",
       ""},
      {"token named without a value",
       {"a=1; token"},
       401,
       "Token invalide\n",
       "Erreur lors de la validation du token : token is malformed: token contains an invalid "
       "number of segments\n",
       ""},
      {"HS512",
       {"token=" + craft(R"({"exp":)" + future + R"(,"sid":"live","username":"z"})", "HS512")},
       200,
       "next",
       "Utilisateur authentifié : z\n",
       "z"},
      {"empty username",
       {"token=" + craft(R"({"exp":)" + future + R"(,"sid":"live","username":""})")},
       200,
       "next",
       "Utilisateur authentifié : \n",
       ""},
      {"username with a line break",
       {"token=" + craft(R"({"exp":)" + future + R"(,"sid":"live","username":"a\nb"})")},
       200,
       "next",
       "Utilisateur authentifié : a\\nb\n",
       "a\nb"},
      {"alg RS256",
       {"token=" + craft(R"({"exp":)" + future + R"(,"username":"a"})", "RS256")},
       401,
       "Token invalide\n",
       "Erreur lors de la validation du token : token is unverifiable: error while executing "
       "keyfunc: méthode de signature inattendue : RS256\n",
       ""},
      {"exp missing",
       {"token=" + craft(R"({"username":"a"})")},
       401,
       "Token invalide\n",
       "Erreur : claim 'exp' introuvable ou invalide\n",
       ""},
      {"exp 0",
       {"token=" + craft(R"({"exp":0,"username":"a"})")},
       401,
       "Token expiré\n",
       "Erreur : token expiré\n",
       ""},
      {"exp -0.5",
       {"token=" + craft(R"({"exp":-0.5,"username":"a"})")},
       401,
       "Token expiré\n",
       "Erreur : token expiré\n",
       ""},
      {"username missing",
       {"token=" + craft(R"({"exp":)" + future + "}")},
       401,
       "Token invalide\n",
       "Erreur : claim 'username' introuvable ou invalide\n",
       ""},
      {"username null",
       {"token=" + craft(R"({"exp":)" + future + R"(,"username":null})")},
       401,
       "Token invalide\n",
       "Erreur : claim 'username' introuvable ou invalide\n",
       ""},
      // The session the token names must be live.
      {"no sid (a token from before sessions)",
       {"token=" + craft(R"({"exp":)" + future + R"(,"username":"a"})")},
       401,
       "Token invalide\n",
       "Erreur : session inconnue ou expirée\n",
       ""},
      {"sid not a string",
       {"token=" + craft(R"({"exp":)" + future + R"(,"sid":7,"username":"a"})")},
       401,
       "Token invalide\n",
       "Erreur : session inconnue ou expirée\n",
       ""},
      {"session ended",
       {"token=" + craft(R"({"exp":)" + future + R"(,"sid":"ended","username":"a"})")},
       401,
       "Token invalide\n",
       "Erreur : session inconnue ou expirée\n",
       ""},
  };
  // On the event loop the same answers and lines: a request let through is answered there, and
  // every other is handed over, to be refused on a handler thread.
  for (const bool onLoop : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (onLoop ? " (tried on the loop)" : ""));
      const Outcome o = run(c.cookies, {}, onLoop);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.nextCalled, c.status == 200);
      EXPECT_EQ(o.username, c.username);
      EXPECT_EQ(o.sid, c.status == 200 ? "live" : "");
      EXPECT_EQ(o.handedOver, onLoop && c.status != 200);
      EXPECT_EQ(o.holds, onLoop && c.status == 200 ? 1 : 0);
      EXPECT_EQ(o.releases, o.holds);
    }
  }
}

// On the event loop a request goes through only when memory tells everything; whoever answers
// it logs its one line, and an answer made on the loop is held back until that line is out.
TEST(AuthMiddleware, OnTheLoopEachRequestLogsOnce) {
  const std::string future = std::to_string(jwt::NowUnix() + 600);
  const auto token = [&](const std::string& sid) {
    return "token=" + craft(R"({"exp":)" + future + R"(,"sid":")" + sid + R"(","username":"ana"})");
  };
  const std::string line = "Utilisateur authentifié : ana\n";
  struct Case {
    std::string name, sid;
    bool handedOver;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"known live", "live", false, 200, line},
      {"only the table knows (then finds it ended)", "unknown", true, 401,
       "Erreur : session inconnue ou expirée\n"},
      {"known ended (the table agrees)", "gone", true, 401,
       "Erreur : session inconnue ou expirée\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run({token(c.sid)}, {}, true);
    EXPECT_EQ(o.handedOver, c.handedOver);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.releases, c.handedOver ? 0 : 1);
  }

  // The wrapped handler needs a handler thread: no line on the loop, one from the thread.
  config::Settings settings;
  settings.secretKey = std::string(kKey);
  int runs = 0;
  const http::Handler guarded = guard::AuthMiddleware(
      settings, liveOnly, knownLive)([&runs](http::ResponseWriter& w, http::Request&) {
    ++runs;
    if (w.OnLoop()) return w.HandOver();
    w.Write("read");
  });
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/dashboard";
  r.headers.Add("Cookie", token("live"));
  http::ResponseRecorder tried;
  tried.onLoop = true;
  testing::internal::CaptureStdout();
  guarded(tried, r);
  logging::Flush();
  EXPECT_TRUE(tried.handedOver);
  EXPECT_EQ(tried.holds, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  http::ResponseRecorder thread;
  testing::internal::CaptureStdout();
  guarded(thread, r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  EXPECT_EQ(thread.body, "read");
  EXPECT_EQ(runs, 2);
}

// One guard answering request after request, as the server's does: a token it let through
// opens nothing for the tokens made from it, and a session that ends is refused at the very
// next request although its token was let through just before.
TEST(AuthMiddleware, ATokenLetThroughOpensNothingElse) {
  config::Settings settings;
  settings.secretKey = std::string(kKey);
  bool live = true;
  const http::Handler guarded = guard::AuthMiddleware(settings, [&live](std::string_view sid) {
    return live && sid == "live";
  })([](http::ResponseWriter& w, http::Request& r) { w.Write(r.ContextValue("username")); });
  const auto request = [&guarded](const std::string& token) {
    http::ResponseRecorder w;
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/dashboard";
    r.headers.Add("Cookie", "token=" + token);
    testing::internal::CaptureStdout();
    guarded(w, r);
    return std::pair{w.Status(), testing::internal::GetCapturedStdout()};
  };
  const std::string future = std::to_string(jwt::NowUnix() + 600);
  const std::string good = craft(R"({"exp":)" + future + R"(,"sid":"live","username":"alice"})");
  const std::string sig = good.substr(good.rfind('.'));
  using jwt::internal::Base64URLEncode;
  const std::string head = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string badSignature =
      "Erreur lors de la validation du token : token signature is invalid: signature is invalid\n";
  struct Case {
    std::string name, token;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"the kept token", good, 200, "Utilisateur authentifié : alice\n"},
      {"its signature's next to last character changed",
       good.substr(0, good.size() - 2) + (good[good.size() - 2] == 'A' ? "B" : "A") + good.back(),
       401, badSignature},
      // The last character's two low bits are unused: a lenient decoder gives the same
      // signature for it.
      {"its signature's last character with an unused bit set",
       good.substr(0, good.size() - 1) + static_cast<char>(good.back() + 1), 401,
       "Erreur lors de la validation du token : token is malformed: could not base64 decode "
       "signature\n"},
      {"another user under its signature",
       head + "." +
           Base64URLEncode(R"({"exp":)" + future + R"(,"sid":"live","username":"admin"})") + sig,
       401, badSignature},
      {"a longer life under its signature",
       head + "." +
           Base64URLEncode(R"({"exp":)" + std::to_string(jwt::NowUnix() + 999999) +
                           R"(,"sid":"live","username":"alice"})") +
           sig,
       401, badSignature},
      {"its claims with no signature", good.substr(0, good.rfind('.') + 1), 401, badSignature},
      {"an expired token",
       craft(R"({"exp":)" + std::to_string(jwt::NowUnix() - 1) +
             R"(,"sid":"live","username":"alice"})"),
       401, "Erreur lors de la validation du token : token has invalid claims: token is expired\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(request(good).first, 200);
    const auto [status, out] = request(c.token);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
  }
  live = false;  // a logout, a user's deletion
  EXPECT_EQ(request(good), std::pair(401, std::string("Erreur : session inconnue ou expirée\n")));
  live = true;
  EXPECT_EQ(request(good).first, 200);
}

// A person opening a page without a valid session is sent to the login form, which leads back to
// the page; anything that is not a plain browser navigation keeps its 401.
TEST(AuthMiddleware, BrowserNavigationGoesToTheLogin) {
  const std::string html = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    std::string name, method, target, accept;
    bool htmx;
    std::vector<std::string> cookies;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"no cookie", "GET", "/dashboard", html, false, {}, 303, "/login?next=%2Fdashboard"},
      {"query kept",
       "GET",
       "/settings?a=1&b=2",
       html,
       false,
       {},
       303,
       "/login?next=%2Fsettings%3Fa%3D1%26b%3D2"},
      {"bad token", "GET", "/downloads", html, false, {"token=x"}, 303, "/login?next=%2Fdownloads"},
      {"ended session",
       "GET",
       "/downloads",
       html,
       false,
       {"token=" + craft(R"({"exp":)" + std::to_string(jwt::NowUnix() + 600) +
                         R"(,"sid":"gone","username":"a"})")},
       303,
       "/login?next=%2Fdownloads"},
      {"expired token",
       "GET",
       "/downloads",
       html,
       false,
       {"token=" + craft(R"({"exp":0,"username":"a"})")},
       303,
       "/login?next=%2Fdownloads"},
      {"HEAD", "HEAD", "/dashboard", html, false, {}, 303, "/login?next=%2Fdashboard"},
      {"another host's path is not kept",
       "GET",
       "//evil.example/x",
       html,
       false,
       {},
       303,
       "/login"},
      {"htmx request", "GET", "/settings", html, true, {}, 401, ""},
      {"API client", "GET", "/api/user/all/", "application/json", false, {}, 401, ""},
      {"no Accept", "GET", "/dashboard", "", false, {}, 401, ""},
      {"form post", "POST", "/api/download/add", html, false, {}, 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.cookies, [&c](http::Request& r) {
      r.method = c.method;
      r.target = c.target;
      if (!c.accept.empty()) r.headers.Set("Accept", c.accept);
      if (c.htmx) r.headers.Set("HX-Request", "true");
    });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.location, c.location);
    EXPECT_FALSE(o.nextCalled);
    EXPECT_FALSE(o.out.empty()) << "the refusal is logged as before";
  }
}

TEST(AuthMiddleware, SameSitePaths) {
  struct Case {
    std::string_view target;
    bool sameSite;
  };
  const Case cases[] = {
      {"/", true},           {"/films?x=1", true},      {"", false},
      {"dashboard", false},  {"//evil.example", false}, {"/\\evil.example", false},
      {"https://x/", false}, {"/a\nb", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(guard::IsSameSitePath(c.target), c.sameSite);
  }
}

}  // namespace

TEST(BodyAllowance, OnlyATokenThatValidatesOpensTheWholeBodyLimit) {
  config::Settings settings;
  settings.secretKey = std::string(kKey);
  const auto allowance = guard::BodyAllowance(settings);
  const std::string later = std::to_string(jwt::NowUnix() + 3600);
  const std::string earlier = std::to_string(jwt::NowUnix() - 3600);
  struct Case {
    const char* name;
    std::string cookie;
    bool anonymous;  // the small limit, charged as an anonymous body
  };
  const Case cases[] = {
      {"a valid token", "token=" + craft(R"({"exp":)" + later + R"(,"sid":"s"})"), false},
      {"no cookie", "", true},
      {"an expired token", "token=" + craft(R"({"exp":)" + earlier + "}"), true},
      {"a token signed with another key", "token=" + jwt::CreateToken("u", "s", "other").value(),
       true},
      {"garbage", "token=a.b.c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    if (!c.cookie.empty()) r.headers.Add("Cookie", c.cookie);
    const http::BodyAllowance got = allowance(r);
    EXPECT_EQ(got.bytes, c.anonymous ? http::kAnonymousBodyBytes : http::kMaxBodyBytes);
    EXPECT_EQ(got.anonymous, c.anonymous);
  }
}
