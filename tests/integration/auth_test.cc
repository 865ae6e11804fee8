// Sign-in seen from outside: the access guard's answers and log lines, sessions and their end,
// the login route and its throttle.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "db/db.h"
#include "jwt/jwt.h"
#include "jwt/jwt_internal.h"
#include "login/records.h"
#include "models/models.h"
#include "platform/bcrypt/bcrypt.h"
#include "route/route.h"
#include "tests/integration/fixture.h"

namespace {

// The server under test and the helpers here share this key: craft() signs tokens the server can
// verify, and sessionOf() reads the tokens the server issues. It also serves as a secret to search
// the output for, so it must not be a text that appears there for other reasons.
const std::string kKey = "auth-test-key";

// Returns a fresh value on each call, so a test can append more environment entries, as the proxy
// tests do, without touching the others.
itest::Options withKey() {
  itest::Options options;
  options.env = {{"VARNETTO_SECRET_KEY", kKey}};
  return options;
}

// A token with these header and claims texts, signed with `alg` under `key`.
std::string craft(const std::string& header, const std::string& claims,
                  const std::string& alg = "HS256", const std::string& key = kKey) {
  using jwt::internal::Base64URLEncode;
  // The signature covers "header.claims" in their encoded form. The `alg` in the header text and
  // the `alg` used for signing are independent: craft(header("none"), ...) still carries a genuine
  // HS256 signature, while a valid HS512 token needs both arguments to say HS512. Claims are raw
  // text, so values of the wrong type can be written. If no digest can be made, "x" stands in its
  // place.
  const std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  return input + "." + Base64URLEncode(jwt::internal::HMACDigest(alg, key, input).value_or("x"));
}

// header("HS256") gives {"alg":"HS256","typ":"JWT"}. The name is not checked, so algorithms the
// server must refuse can be written too.
std::string header(const std::string& alg) { return R"({"alg":")" + alg + R"(","typ":"JWT"})"; }

// What the process wrote to stdout after `mark` bytes.
std::string outputSince(const itest::Server& srv, std::size_t mark) {
  // substr throws when `mark` lies beyond the end, so take the mark from the same server's
  // Stdout() just before the request. The result then holds the output of that request and of
  // whatever came after it.
  return srv.Stdout().substr(mark);
}

// Sends one cookie per case to a guarded page and compares the answer and the log line in full.
// None of these tokens carries a "sid", yet no expected line speaks of a session: each defect here
// must be found before the guard looks for one. Tokens that get as far as the session are the
// subject of RefusesTokensWhoseSessionHasEnded.
TEST(AccessGuard, AnswersAndLogLines) {
  itest::Server srv(withKey());
  // An hour either way is far more than the test takes, so a token meant to be current cannot
  // expire midway and be refused for the wrong reason.
  const std::string future = std::to_string(jwt::NowUnix() + 3600);
  const std::string past = std::to_string(jwt::NowUnix() - 3600);
  struct Case {
    std::string name;
    std::string cookie;  // the Cookie header; "" sends none
    std::string body;    // the 401 body
    std::string line;    // the stdout line the guard writes
  };
  const std::string invalid = "Token invalide\n";
  // Each case has one defect, so the line shows which check spoke. The "none" and "RS256" tokens
  // are signed correctly with the server's key and must fail on the algorithm's name alone; the
  // nbf case has a good exp. An exp of an hour ago fails in validation ("Token invalide"), while 0
  // and 0.5 are expected to get the separate "Token expiré".
  const Case cases[] = {
      {"no cookie", "", "Token manquant ou invalide\n",
       "Erreur : cookie 'token' manquant ou illisible : http: named cookie not present\n"},
      {"another cookie only", "session=abc", "Token manquant ou invalide\n",
       "Erreur : cookie 'token' manquant ou illisible : http: named cookie not present\n"},
      {"garbage", "token=garbage", invalid,
       "Erreur lors de la validation du token : token is malformed: token contains an invalid "
       "number of segments\n"},
      {"empty value", "token=", invalid,
       "Erreur lors de la validation du token : token is malformed: token contains an invalid "
       "number of segments\n"},
      {"expired an hour ago",
       "token=" + craft(header("HS256"), R"({"exp":)" + past + R"(,"username":"alice"})"), invalid,
       "Erreur lors de la validation du token : token has invalid claims: token is expired\n"},
      {"wrong key",
       "token=" + craft(header("HS256"), R"({"exp":)" + future + R"(,"username":"alice"})", "HS256",
                        "not-the-key"),
       invalid,
       "Erreur lors de la validation du token : token signature is invalid: signature is "
       "invalid\n"},
      {"alg none", "token=" + craft(header("none"), R"({"exp":)" + future + R"(,"username":"a"})"),
       invalid,
       "Erreur lors de la validation du token : token is unverifiable: error while executing "
       "keyfunc: méthode de signature inattendue : none\n"},
      {"alg RS256",
       "token=" + craft(header("RS256"), R"({"exp":)" + future + R"(,"username":"a"})"), invalid,
       "Erreur lors de la validation du token : token is unverifiable: error while executing "
       "keyfunc: méthode de signature inattendue : RS256\n"},
      {"exp as a string", "token=" + craft(header("HS256"), R"({"exp":"123","username":"a"})"),
       invalid,
       "Erreur lors de la validation du token : token has invalid claims: exp is invalid\n"},
      {"future nbf",
       "token=" + craft(header("HS256"),
                        R"({"exp":)" + future + R"(,"nbf":)" + future + R"(,"username":"a"})"),
       invalid,
       "Erreur lors de la validation du token : token has invalid claims: token is not valid "
       "yet\n"},
      {"no exp", "token=" + craft(header("HS256"), R"({"username":"alice"})"), invalid,
       "Erreur : claim 'exp' introuvable ou invalide\n"},
      {"exp 0", "token=" + craft(header("HS256"), R"({"exp":0,"username":"alice"})"),
       "Token expiré\n", "Erreur : token expiré\n"},
      {"exp 0.5", "token=" + craft(header("HS256"), R"({"exp":0.5,"username":"alice"})"),
       "Token expiré\n", "Erreur : token expiré\n"},
      {"no username", "token=" + craft(header("HS256"), R"({"exp":)" + future + "}"), invalid,
       "Erreur : claim 'username' introuvable ou invalide\n"},
      {"username a number",
       "token=" + craft(header("HS256"), R"({"exp":)" + future + R"(,"username":7})"), invalid,
       "Erreur : claim 'username' introuvable ou invalide\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marked anew for each case, since the comparison below is for equality: one line left from
    // the case before, or a second line from this one, would fail it.
    const std::size_t mark = srv.Stdout().size();
    itest::Headers headers;
    // Without this test the first case would send an empty Cookie header instead of none.
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    const client::Response res = srv.Get("/dashboard", headers);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(outputSince(srv, mark), c.line);
  }
  // Looked for once the cases have run, so that the messages of failed signature and algorithm
  // checks are covered as well.
  EXPECT_EQ(srv.Stdout().find(kKey), std::string::npos);
  EXPECT_EQ(srv.Stderr().find(kKey), std::string::npos);
}

// Every route of the application's table, by the method it admits: the guarded ones answer the
// guard's 401 to a request without a session, the public ones never do.
TEST(AccessGuard, CoversExactlyTheGuardedRoutesOfTheTable) {
  // Walks the table itself, so a route added later is checked without a change here; what counts
  // is its `access` value. The requests carry no cookie and no body.
  itest::Server srv(withKey());
  for (const route::Route& route : route::Routes()) {
    std::string path(route.pattern);
    // Makes a concrete path of the pattern: the four characters "{id}" become "1". Only the first
    // placeholder is replaced, so a pattern with two would need more.
    if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "1");
    // A prefix route matches what lies below it, so a file name is added to ask for something
    // there.
    if (route.prefix) path += "app.css";
    // A route with no method of its own is asked with GET.
    const std::string method = route.method.empty() ? "GET" : std::string(route.method);
    SCOPED_TRACE(method + " " + path);
    const std::size_t mark = srv.Stdout().size();
    const client::Response res = srv.Do(method, path, "", {});
    // This fragment belongs to the guard's line for a missing cookie. Looking at the log as well
    // as the answer tells a 401 of the guard from one that a handler gives by itself.
    const bool guardSpoke = outputSince(srv, mark).find("cookie 'token'") != std::string::npos;
    if (route.access == route::Access::kGuarded) {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "Token manquant ou invalide\n");
      EXPECT_TRUE(guardSpoke);
    } else {
      // The status of a public route is not checked, because without a proper request it may well
      // be an error.
      EXPECT_NE(res.body, "Token manquant ou invalide\n");  // "/api/login" has a 401 of its own
      EXPECT_FALSE(guardSpoke);
    }
  }
}

// The session id in the token of a login response.
std::string sessionOf(const std::string& token) {
  // Checks the signature and expiry before reading the claim. An invalid token, or one whose "sid"
  // is missing or not a string, gives "", which callers have to treat as a failure.
  auto claims = jwt::Validate(token, kKey, jwt::NowUnix());
  return claims && (*claims)["sid"].is_string() ? (*claims)["sid"].get<std::string>() : "";
}

// Logs in through the public route, so each call that succeeds opens a session of its own. The
// values are pasted into the JSON unescaped and must hold no quote or backslash. A failed login is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller
// then goes on with whatever cookie there was.
std::string loginToken(itest::Server& srv, const std::string& email, const std::string& password) {
  const client::Response res =
      srv.Post("/api/login", R"({"email":")" + email + R"(","password":")" + password + R"("})",
               "application/json");
  EXPECT_EQ(res.status, 200) << res.body;
  return itest::SetCookieValue(res, "token");
}

// The counterpart of the refusals: tokens crafted here pass when they name a live session, so a
// real login comes first to obtain its id. The names "bob" and "zoe" have no accounts; the line is
// expected to show the name from the token, not that of the session's user.
TEST(AccessGuard, LetsValidTokensThrough) {
  itest::Server srv(withKey());
  ASSERT_EQ(srv.CreateUser("alice@example.com", "alice pass", "alice"), 0);
  const std::string issued = loginToken(srv, "alice@example.com", "alice pass");
  const std::string sid = sessionOf(issued);
  ASSERT_EQ(sid.size(), 32u);  // 128 random bits in hexadecimal
  const std::string future = std::to_string(jwt::NowUnix() + 3600);
  // Left open on purpose: each case adds the name and the closing brace, as in
  // {"exp":N,"sid":"S","username": followed by "bob"}.
  const std::string claims = R"({"exp":)" + future + R"(,"sid":")" + sid + R"(","username":)";
  // Kept in a variable because two cases need it: alone, and in front of a second cookie of the
  // same name that would be refused by itself.
  const std::string good = craft(header("HS512"), claims + R"("zoe"})", "HS512");
  struct Case {
    std::string name, cookie, line;
  };
  const Case cases[] = {
      {"issued token", "token=" + issued, "Utilisateur authentifié : alice\n"},
      {"HS384", "token=" + craft(header("HS384"), claims + R"("bob"})", "HS384"),
       "Utilisateur authentifié : bob\n"},
      {"HS512", "token=" + good, "Utilisateur authentifié : zoe\n"},
      {"empty username", "token=" + craft(header("HS256"), claims + R"(""})"),
       "Utilisateur authentifié : \n"},
      {"first token cookie counts", "token=" + good + "; token=garbage",
       "Utilisateur authentifié : zoe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = srv.Stdout().size();
    const client::Response res = srv.Get("/dashboard", {{"Cookie", c.cookie}});
    EXPECT_EQ(res.status, 200) << res.body;
    // Only the beginning is compared, so lines written after the guard's, by the page itself for
    // instance, do not matter.
    EXPECT_EQ(outputSince(srv, mark).substr(0, c.line.size()), c.line);
  }
}

// After a logout, Back must not show a signed-in page from the browser's cache; a poster, which
// the person may see again, keeps its own rule.
TEST(AccessGuard, SignedInAnswersAreNeverStored) {
  itest::Server srv(withKey());
  const itest::Headers authed = srv.Authed();
  for (const char* target : {"/dashboard", "/films", "/downloads", "/settings",
                             "/roroderevoer/settings", "/api/download/all", "/api/user/all/"}) {
    SCOPED_TRACE(target);
    const client::Response res = srv.Get(target, authed);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  }
  // The login page is public and gets no such header, which shows that the rule belongs to
  // signed-in answers.
  EXPECT_EQ(srv.Get("/login").Header("Cache-Control"), "");
}

// Works in a fixed order: log in, use some of the sessions, end each in its own way, then try the
// tokens again. Two sessions end through the server's routes, two by direct changes to its
// database file.
TEST(AccessGuard, RefusesTokensWhoseSessionHasEnded) {
  itest::Server srv(withKey());
  const itest::Headers admin = srv.Authed();
  auto opened = db::Open((srv.Dir() / "varnetto_db.db").string());
  ASSERT_TRUE(opened);
  // The reference is good only as long as `opened` lives. A variable called db does not get in the
  // way of db::First and the like, because the lookup of a name before :: ignores variables.
  db::Db& db = **opened;
  const auto userID = [&](const std::string& email) {
    // The result is used unchecked, so the user must exist: call this only after the accounts are
    // made.
    return std::to_string(db::First<models::User>(db, "email = ?", {db::Value(email)})->ID);
  };
  const auto sessionsOf = [&](const std::string& id) {
    return db::Count<login::Session>(db, "user_id = ?", {db::Value(id)}).value();
  };
  for (const std::string name : {"deleted", "gone", "out", "expired"}) {
    ASSERT_EQ(srv.CreateUser(name + "@example.com", name + " pass", name), 0);
  }
  const std::string deleted = loginToken(srv, "deleted@example.com", "deleted pass");
  const std::string gone = loginToken(srv, "gone@example.com", "gone pass");
  const std::string out = loginToken(srv, "out@example.com", "out pass");
  const std::string expired = loginToken(srv, "expired@example.com", "expired pass");
  const std::string deletedID = userID("deleted@example.com");
  // The server keeps what it found of a token and of a session it let through; these two end
  // through the server itself, so what it kept must not outlive them.
  for (int i = 0; i < 8; ++i) {
    // Only the two that end through the server are used beforehand. "gone" and "expired" are
    // changed behind its back and are first presented after the change.
    for (const std::string& token : {deleted, out}) {
      ASSERT_EQ(srv.Get("/api/user/all/", {{"Cookie", "token=" + token}}).status, 200);
    }
  }

  // Each way a session ends, before its token's own expiry.
  const client::Response removed = srv.Do("DELETE", "/api/user/delete/" + deletedID, "",
                                          {admin[0], {"Content-Type", "application/json"}});
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(sessionsOf(deletedID), 0);  // the user's sessions went with the row
  // Plain SQL, so the server's own delete route does not run and only the missing user row can
  // betray the session.
  ASSERT_TRUE(db.Exec("DELETE FROM users WHERE email = ?", {std::string("gone@example.com")}));
  ASSERT_EQ(srv.Post("/logout", "", "", {{"Cookie", "token=" + out}}).status, 303);
  // Moves the end of the session one second into the past. The token's own exp is untouched and
  // still ahead, so the refusal has to come from the row.
  ASSERT_TRUE(db.Exec("UPDATE sessions SET expires_at = ? WHERE id = ?",
                      {jwt::NowUnix() - 1, sessionOf(expired)}));

  const std::string future = std::to_string(jwt::NowUnix() + 3600);
  struct Case {
    std::string name, token;
  };
  // These tokens are properly signed and not expired, so they pass the token checks and reach the
  // session check. They share one body and one log line, so the answer does not tell in which way
  // a session ended.
  const Case cases[] = {
      {"a deleted user's token", deleted},
      {"a token whose user row is gone", gone},
      {"a logged-out token", out},
      {"an expired session", expired},
      {"a session that never was",
       craft(header("HS256"), R"({"exp":)" + future +
                                  R"(,"sid":"00000000000000000000000000000000","username":"x"})")},
      {"a token without a session",
       craft(header("HS256"), R"({"exp":)" + future + R"(,"username":"admin"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty token would also get a 401 with this body, but for another reason; stopping here
    // shows that the login was what failed.
    ASSERT_FALSE(c.token.empty());
    const std::size_t mark = srv.Stdout().size();
    const client::Response res = srv.Get("/api/user/all/", {{"Cookie", "token=" + c.token}});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "Token invalide\n");
    EXPECT_EQ(outputSince(srv, mark), "Erreur : session inconnue ou expirée\n");
  }
  // The other sessions live on.
  EXPECT_EQ(srv.Get("/api/user/all/", admin).status, 200);
}

TEST(Logout, EndsOnlyThatSessionAndDeletesTheCookie) {
  itest::Server srv(withKey());
  ASSERT_EQ(srv.CreateUser("ana@example.com", "ana pass", "ana"), 0);
  struct Case {
    std::string name;
    itest::Headers headers;
    long status;
    std::string location, hxRedirect;
  };
  // A browser follows the 303 of a form post by itself. For an htmx request it would follow it
  // too, unseen by htmx, which would then put the login page into the current one; so that answer
  // is a 200 whose HX-Redirect makes htmx load the page.
  const Case cases[] = {
      {"a form post", {}, 303, "/login", ""},
      {"an htmx request", {{"HX-Request", "true"}}, 200, "", "/login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = loginToken(srv, "ana@example.com", "ana pass");
    // A second session of the same user, as if from another device. It shows that logout goes by
    // session and not by user.
    const std::string other = loginToken(srv, "ana@example.com", "ana pass");
    itest::Headers headers = c.headers;
    headers.emplace_back("Cookie", "token=" + token);
    const client::Response res = srv.Post("/logout", "", "", headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(res.Header("Hx-Redirect"), c.hxRedirect);
    // A browser replaces a cookie only if name and path match the stored one, so Path=/ must be
    // the same as at login; Max-Age=0 then removes it at once.
    EXPECT_EQ(res.Header("Set-Cookie"), "token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    EXPECT_EQ(srv.Get("/dashboard", {{"Cookie", "token=" + token}}).status, 401);
    EXPECT_EQ(srv.Get("/dashboard", {{"Cookie", "token=" + other}}).status, 200);
  }
  // Only a live session can be ended, and only by POST.
  EXPECT_EQ(srv.Post("/logout", "", "").status, 401);
  // The cookie is from a fresh login, so the 404 cannot come from a missing session: the route
  // does not exist for GET.
  EXPECT_EQ(
      srv.Get("/logout", {{"Cookie", "token=" + loginToken(srv, "ana@example.com", "ana pass")}})
          .status,
      404);
}

// Whoever knew the old password or owns the old address is signed out by a change of either;
// the session that made the change stays, and a change of the name alone ends nothing.
TEST(Sessions, APasswordOrEmailChangeEndsTheUsersOtherSessions) {
  itest::Server srv(withKey());
  ASSERT_EQ(srv.CreateUser("ana@example.com", "ana pass", "ana"), 0);
  // Returns the status, not a bool: 200 while the token's session lives, 401 once it has ended.
  auto open = [&](const std::string& token) {
    return srv.Get("/dashboard", {{"Cookie", "token=" + token}}).status;
  };
  struct Case {
    std::string name, body;
    bool endsOthers;
  };
  // The cases run in this order on one account and build on each other: the e-mail case signs in
  // with the password that the case before has set. A new case must keep `email` and `password`
  // below up to date.
  const Case cases[] = {
      {"the name alone", R"({"username":"ana","name":"Ana","email":"ana@example.com"})", false},
      {"the password", R"({"username":"ana","email":"ana@example.com","password":"new pass"})",
       true},
      {"the e-mail", R"({"username":"ana","email":"ana@example.org"})", true},
  };
  std::string email = "ana@example.com", password = "ana pass";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string here = loginToken(srv, email, password);
    const std::string phone = loginToken(srv, email, password);
    // User 1 is ana, the first account of a fresh database. The request is made with the session
    // `here`, which is the one that must survive.
    const client::Response res =
        srv.Do("PUT", "/api/user/update/1", c.body,
               {{"Cookie", "token=" + here}, {"Content-Type", "application/json"}});
    ASSERT_EQ(res.status, 200) << res.body;
    // The changed credential is recognised by its text in the body, so "new pass" and
    // "example.org" must match the cases above. This comes after the status check, so only
    // accepted changes are taken over.
    if (c.body.find("new pass") != std::string::npos) password = "new pass";
    if (c.body.find("example.org") != std::string::npos) email = "ana@example.org";
    EXPECT_EQ(open(here), 200);
    EXPECT_EQ(open(phone), c.endsOthers ? 401 : 200);
  }
  EXPECT_FALSE(loginToken(srv, email, password).empty());
}

// A thousand logins do not leave a thousand live tokens: twenty at most, the oldest end first.
TEST(Sessions, AUserHoldsAtMostTwentyLiveSessions) {
  itest::Server srv(withKey());
  ASSERT_EQ(srv.CreateUser("ana@example.com", "ana pass", "ana"), 0);
  std::vector<std::string> tokens;
  for (int i = 0; i < 25; ++i) tokens.push_back(loginToken(srv, "ana@example.com", "ana pass"));
  // 25 logins with room for 20 end the 5 oldest: tokens 0 to 4 get 401, tokens 5 to 24 still open
  // the page.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(srv.Get("/dashboard", {{"Cookie", "token=" + tokens[i]}}).status, i < 5 ? 401 : 200);
  }
  auto opened = db::Open((srv.Dir() / "varnetto_db.db").string());
  ASSERT_TRUE(opened);
  // Counts the whole table, which holds only ana's sessions here. Twenty rows mean that the ended
  // sessions were removed and not merely marked.
  const auto sessions = db::Count<login::Session>(**opened, "", {});
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, 20);
}

// Checks the Secure attribute both when the cookie is set and when it is deleted. Each case starts
// its own server, because trust in the proxy is given through the environment.
TEST(SessionCookie, IsSecureOnlyOverHTTPSThroughATrustedProxy) {
  struct Case {
    std::string name;
    bool trustProxy;
    std::string forwardedProto;  // "" sends none
    bool secure;
  };
  // Secure needs both conditions. The second case matters most: X-Forwarded-Proto is a header that
  // anyone can send, so without a trusted proxy it must change nothing.
  const Case cases[] = {
      {"plain HTTP", false, "", false},
      {"a client claiming HTTPS", false, "https", false},
      {"trusted proxy, HTTPS", true, "https", true},
      {"trusted proxy, plain HTTP", true, "http", false},
      {"trusted proxy, nothing forwarded", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    itest::Options options = withKey();
    if (c.trustProxy) options.env.emplace_back("VARNETTO_TRUST_PROXY", "1");
    itest::Server srv(options);
    ASSERT_EQ(srv.CreateUser("ana@example.com", "ana pass", "ana"), 0);
    itest::Headers headers;
    if (!c.forwardedProto.empty()) headers.emplace_back("X-Forwarded-Proto", c.forwardedProto);
    const client::Response login =
        srv.Post("/api/login", R"({"email":"ana@example.com","password":"ana pass"})",
                 "application/json", headers);
    ASSERT_EQ(login.status, 200);
    // Stands between HttpOnly and SameSite in the expected texts below, which are compared whole,
    // the order of the attributes included.
    const std::string secure = c.secure ? "; Secure" : "";
    const std::string token = itest::SetCookieValue(login, "token");
    EXPECT_EQ(login.Header("Set-Cookie"),
              "token=" + token + "; Path=/; HttpOnly" + secure + "; SameSite=Lax");
    // Added to the headers of the login, so the logout carries the same X-Forwarded-Proto and its
    // cookie is expected to have the same Secure attribute.
    headers.emplace_back("Cookie", "token=" + token);
    const client::Response logout = srv.Post("/logout", "", "", headers);
    EXPECT_EQ(logout.Header("Set-Cookie"),
              "token=; Path=/; Max-Age=0; HttpOnly" + secure + "; SameSite=Lax");
  }
}

// Filled by position in the fixture, so the order of the members matters; swapping two strings
// would still compile.
struct Account {
  std::string email, password, username, name;
};

// googletest builds a new fixture for each test, so each starts with its own server holding just
// these two accounts.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    // Alice is created first and gets id 1, bob id 2. The expected log lines and the requests with
    // an "id" rely on this order. A failed ASSERT here keeps the test body from running.
    for (const auto& a : {alice_, bob_}) {
      ASSERT_EQ(srv_.CreateUser(a.email, a.password, a.username, a.name), 0);
    }
  }
  client::Response post(const std::string& body, const itest::Headers& headers = {}) {
    return srv_.Post("/api/login", body, "application/json", headers);
  }
  // `extra` goes in before the closing brace and has to bring its own comma: ,"id":2 gives
  // {"email":"...","password":"...","id":2}.
  static std::string body(const Account& a, const std::string& extra = "") {
    return R"({"email":")" + a.email + R"(","password":")" + a.password + "\"" + extra + "}";
  }

  itest::Server srv_{withKey()};
  const Account alice_{"alice@example.com", "alice pass 1", "alice", "Alice A"};
  const Account bob_{"bob@example.com", "bob pass 2", "bobby", "Bob B"};
};

TEST_F(Login, SuccessSetsTheSessionCookie) {
  const std::size_t mark = srv_.Stdout().size();
  // Taken before the request, so the session's creation time can be equal or later but never
  // earlier.
  const std::int64_t before = jwt::NowUnix();
  const client::Response res = post(body(alice_), {{"User-Agent", "itest-browser/1.0"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message": "Connected"})");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("Hx-Redirect"), "/dashboard");
  const std::string setCookie = res.Header("Set-Cookie");
  const std::string token = itest::SetCookieValue(res, "token");
  EXPECT_EQ(setCookie, "token=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  auto claims = jwt::Validate(token, kKey, jwt::NowUnix());
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ((*claims)["username"], "alice");  // the user name, not the e-mail
  // The token names a session row of alice's that ends when the token does.
  auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
  ASSERT_TRUE(opened);
  const auto session = db::First<login::Session>(**opened, "id = ?",
                                                 {db::Value((*claims)["sid"].get<std::string>())});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->UserID, 1u);
  // The row and the token must end at the same second. Together with the check on CreatedAt below,
  // this ties the token's exp to the creation time plus jwt::kLifetimeSeconds.
  EXPECT_EQ(session->ExpiresAt, (*claims)["exp"].get<std::int64_t>());
  EXPECT_GE(session->CreatedAt, before);
  EXPECT_EQ(session->ExpiresAt, session->CreatedAt + jwt::kLifetimeSeconds);
  EXPECT_EQ(session->LastSeenAt, session->CreatedAt);
  EXPECT_EQ(session->UserAgent, "itest-browser/1.0");
  const std::string out = outputSince(srv_, mark);
  // Position 0 means that this line comes before anything else the login writes. The expected text
  // holds the e-mail but no password.
  EXPECT_EQ(out.find("The user request value {0   alice@example.com}alice@example.com\n"), 0u)
      << out;
  EXPECT_NE(
      out.find("Utilisateur trouvé : {ID:1 Username:alice Name:Alice A Email:alice@example.com}\n"),
      std::string::npos)
      << out;

  // The cookie opens protected pages; a second login replaces it with a fresh token.
  EXPECT_EQ(srv_.Get("/dashboard", {{"Cookie", "token=" + token}}).status, 200);
  // Sent with alice's cookie still in place: a session already open must neither block the login
  // nor lend its name to the new token.
  const client::Response again = post(body(bob_), {{"Cookie", "token=" + token}});
  EXPECT_EQ(again.status, 200);
  auto bobClaims = jwt::Validate(itest::SetCookieValue(again, "token"), kKey, jwt::NowUnix());
  ASSERT_TRUE(bobClaims);
  EXPECT_EQ((*bobClaims)["username"], "bobby");
}

TEST_F(Login, AcceptedVariants) {
  // An id of 0 counts as none, and 1 is alice's own. Member names are matched in whatever case
  // they come. Compare FailedCredentials, where the number 2 as id is refused: as the text "2" it
  // is ignored and the login succeeds.
  const std::string cases[] = {
      body(alice_, R"(,"id":0)"),
      body(alice_, R"(,"id":1)"),
      body(alice_, R"(,"id":"2")"),  // a member of the wrong type is ignored, the rest is read
      R"({"EMAIL":"alice@example.com","Password":"alice pass 1","username":"x"})",
      body(alice_) + " trailing text after the first value",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    const client::Response res = post(request);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_FALSE(itest::SetCookieValue(res, "token").empty());
  }
}

// Whatever the reason, the client gets the same status, body and headers, so the answer does not
// tell whether an account exists. The difference shows only in the log, which is how a case proves
// whether the table was read.
TEST_F(Login, FailedCredentials) {
  struct Case {
    std::string name, request, lookupLine;  // lookupLine "": the table is not read at all
  };
  const std::string found =
      "Utilisateur trouvé : {ID:1 Username:alice Name:Alice A Email:alice@example.com}\n";
  const std::string notFound = "Erreur lors de la requête : record not found\n";
  // The wrong password is bob's real one, so a password must belong to the account it is used
  // with. An id sent along narrows the lookup: alice's e-mail with id 2 fits no row. The truncated
  // JSON holds both credentials and lacks only its final brace, yet must count as unreadable.
  const Case cases[] = {
      {"wrong password", R"({"email":"alice@example.com","password":"bob pass 2"})", found},
      {"unknown e-mail", R"({"email":"carol@example.com","password":"alice pass 1"})", notFound},
      {"e-mail in another case", R"({"email":"Alice@example.com","password":"alice pass 1"})",
       notFound},
      {"id of another account", body(alice_, R"(,"id":2)"), notFound},
      {"id of no account", body(alice_, R"(,"id":99)"), notFound},
      // Empty credentials are refused before the lookup.
      {"empty password", R"({"email":"alice@example.com","password":""})", ""},
      {"unknown e-mail, empty password", R"({"email":"nobody","password":""})", ""},
      {"empty e-mail", R"({"email":"","password":"alice pass 1"})", ""},
      {"not JSON", "email=alice@example.com&password=alice+pass+1", ""},
      {"empty body", "", ""},
      {"a JSON array", "[1,2]", ""},
      {"truncated JSON", R"({"email":"alice@example.com","password":"alice pass 1")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = srv_.Stdout().size();
    const client::Response res = post(c.request);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "Invalid credentials");
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(res.Header("Set-Cookie"), "");
    EXPECT_EQ(res.Header("Hx-Redirect"), "");
    const std::string out = outputSince(srv_, mark);
    // 23 is the length of this text with its final space. What follows depends on the request; the
    // line itself is expected even when the body could not be read.
    EXPECT_EQ(out.substr(0, 23), "The user request value ");
    // Neither outcome of a lookup was logged, neither a found user nor an error, so the refusal
    // came first.
    if (c.lookupLine.empty()) {
      EXPECT_EQ(out.find("Utilisateur trouvé"), std::string::npos) << out;
      EXPECT_EQ(out.find("Erreur lors de la requête"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.lookupLine), std::string::npos) << out;
    }
  }
}

// Rows made before empty credentials were refused, or written by hand, open nothing.
TEST_F(Login, EmptyCredentialsNeverLogInWhateverTheTableHolds) {
  auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
  ASSERT_TRUE(opened);
  models::User open;
  open.Username = "nobody";
  // Comparing the empty password with this hash would succeed. If an empty login ever got as far
  // as the lookup, these rows would let it in, so the test fails unless the refusal comes before.
  open.Password = bcrypt::Hash("", bcrypt::kDefaultCost).value();
  ASSERT_TRUE(db::Create(**opened, open));  // empty e-mail, hash of the empty password
  models::User noPassword;
  noPassword.Email = "nopass@example.com";
  noPassword.Password = bcrypt::Hash("", bcrypt::kDefaultCost).value();
  ASSERT_TRUE(db::Create(**opened, noPassword));
  // The unreadable bodies count as empty e-mail and password, which is what the first row holds.
  // The fifth names the second row exactly.
  const std::string cases[] = {
      "{}",
      "not JSON at all",
      "",
      R"({"email":"","password":""})",
      R"({"email":"nopass@example.com","password":""})",
      R"({"email":"","password":"x"})",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    const client::Response res = post(request);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "Invalid credentials");
    EXPECT_EQ(itest::SetCookieValue(res, "token"), "");
  }
}

TEST_F(Login, LogsNeverShowPasswordsOrHashes) {
  (void)post(body(alice_));
  (void)post(R"({"email":"alice@example.com","password":"typo pass"})");
  (void)post(R"({"email":"x\nUtilisateur authentifié : root","password":"p"})");
  // Both streams together, from the start of the server, so the creation of the accounts is
  // covered too; bob's password was used for nothing else here.
  const std::string out = srv_.Stdout() + srv_.Stderr();
  // "$2a$" is how a bcrypt hash begins, so finding it would reveal any hash of that kind. The
  // literals are wrapped in std::string because a braced list in a for loop must have a single
  // type.
  for (const std::string& secret :
       {alice_.password, bob_.password, std::string("typo pass"), std::string("$2a$"), kKey}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
  // A line break a client puts in a field cannot forge a line of its own.
  EXPECT_EQ(out.find("\nUtilisateur authentifié : root"), std::string::npos);
}

// With another method the path is answered as unknown, 404.
TEST_F(Login, OnlyPostReachesTheHandler) { EXPECT_EQ(srv_.Get("/api/login").status, 404); }

// Failed logins are throttled per e-mail and per client address (the server is told the
// address by a trusted proxy here, so that one test can play several clients).
class Throttled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(srv_.CreateUser("alice@example.com", "alice pass", "alice"), 0);
    ASSERT_EQ(srv_.CreateUser("bob@example.com", "bob pass", "bob"), 0);
  }
  static itest::Options options() {
    itest::Options o = withKey();
    o.env.emplace_back("VARNETTO_TRUST_PROXY", "1");
    return o;
  }
  // `from` becomes the client's address only because options() has the server trust its proxy. The
  // addresses used are from the ranges reserved for documentation.
  client::Response attempt(const std::string& email, const std::string& password,
                           const std::string& from = "198.51.100.1") {
    return srv_.Post("/api/login",
                     R"({"email":")" + email + R"(","password":")" + password + R"("})",
                     "application/json", {{"X-Forwarded-For", from}});
  }
  // A missing header gives -1, which is below any value of leastRetryAfter() and so fails the
  // comparison. A value that does not start with a number makes stol throw.
  static long retryAfter(const client::Response& res) {
    const std::string value = res.Header("Retry-After");
    return value.empty() ? -1 : std::stol(value);
  }
  // The least Retry-After of a first lock (30 s) that began after `start`: what has passed
  // since, rounded up, is all it can have lost.
  static long leastRetryAfter(std::chrono::steady_clock::time_point start) {
    const auto passed =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // With 2.3 s gone, 3 are taken off and 27 remain. After a very slow run the bound stays at 1
    // instead of falling to zero or below.
    return std::max<long>(1, 30 - static_cast<long>(passed.count()));
  }

  itest::Server srv_{options()};
};

TEST_F(Throttled, AnEmailIsLockedFromOneAddressAfterFiveFailures) {
  std::chrono::steady_clock::time_point fifth;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // Overwritten on each pass, so after the loop it holds the moment just before the fifth
    // attempt, the one that starts the lock. Being a little early, it can only make the expected
    // least value smaller.
    fifth = std::chrono::steady_clock::now();
    const client::Response res = attempt("alice@example.com", "guess " + std::to_string(i));
    // The fifth failure is itself still answered 401 without Retry-After; the lock shows from the
    // next attempt on.
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.Header("Retry-After"), "");
  }
  // Locked from this address: even the right password is not checked. The owner, elsewhere, is
  // never locked out by guesses made from here.
  const std::size_t mark = srv_.Stdout().size();
  struct Case {
    std::string name, email, password, from;
    long status;
  };
  // Three attempts that differ in one respect each: the lock holds for this e-mail from this
  // address. Bob gets through because five failures are far from the limit of 20 for the whole
  // address.
  const Case cases[] = {
      {"right password", "alice@example.com", "alice pass", "198.51.100.1", 429},
      {"from another address", "alice@example.com", "alice pass", "203.0.113.9", 200},
      {"another e-mail from the same address", "bob@example.com", "bob pass", "198.51.100.1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Response res = attempt(c.email, c.password, c.from);
    EXPECT_EQ(res.status, c.status);
    if (c.status != 429) continue;
    EXPECT_GE(retryAfter(res), leastRetryAfter(fifth));  // the first lock: 30 s
    EXPECT_LE(retryAfter(res), 30);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(itest::SetCookieValue(res, "token"), "");
  }
  // Covers the three attempts above. First and last position being equal means that alice was
  // looked up no more than once, by the attempt from the other address.
  const std::string out = outputSince(srv_, mark);
  // The locked attempt never reached the lookup; the other address's and bob's did.
  EXPECT_EQ(out.find("Utilisateur trouvé : {ID:1"), out.rfind("Utilisateur trouvé : {ID:1")) << out;
  EXPECT_NE(out.find("Utilisateur trouvé : {ID:2"), std::string::npos) << out;
}

TEST_F(Throttled, AnAddressIsLockedAfterTwentyFailures) {
  std::chrono::steady_clock::time_point twentieth;
  for (int i = 0; i < 20; ++i) {
    // Twenty e-mails, so that none of them reaches its own limit.
    twentieth = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt("nobody" + std::to_string(i) + "@example.com", "guess").status, 401);
  }
  // Alice has not failed once, so only the address can be the reason for this refusal; the same
  // login from another address then succeeds.
  const client::Response locked = attempt("alice@example.com", "alice pass");
  EXPECT_EQ(locked.status, 429);
  EXPECT_GE(retryAfter(locked), leastRetryAfter(twentieth));
  EXPECT_LE(retryAfter(locked), 30);
  EXPECT_EQ(attempt("alice@example.com", "alice pass", "198.51.100.2").status, 200);
}

TEST_F(Throttled, ASuccessClearsTheEmailsCount) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Four failures stay one below the limit. If the success did not clear them, the second round
    // would begin at four, its first failure would be the fifth, and the next attempt would get
    // 429 instead of 401.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("alice@example.com", "guess").status, 401);
    EXPECT_EQ(attempt("alice@example.com", "alice pass").status, 200);
  }
}

// An unknown e-mail costs a bcrypt check like a known one, so answer times do not tell which
// e-mails have accounts. Measured as a ratio of the two in the same run, each the median of a
// few interleaved attempts (fewer than either limit).
TEST_F(Throttled, AnUnknownEmailTakesAsLongAsAKnownOne) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> known, unknown;
  // Times the whole round trip. The check for 401 makes sure that no throttled answer, which skips
  // the password check, is among the measurements.
  const auto timed = [&](const std::string& email) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(attempt(email, "wrong password").status, 401);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Interleaved, and compared by their fastest attempt: a busy machine only ever adds time,
  // so the fastest of each kind is the nearest to its own cost, whatever else runs. Without
  // the dummy hash the two would differ a hundredfold, not by a little.
  for (int i = 0; i < 4; ++i) {
    // Alice fails four times, one less than her limit, and each stranger once: eight failures from
    // this address, well under 20. More rounds would run into the lock.
    known.push_back(timed("alice@example.com"));
    unknown.push_back(timed("stranger" + std::to_string(i) + "@example.com"));
  }
  const double fastestKnown = *std::min_element(known.begin(), known.end());
  const double fastestUnknown = *std::min_element(unknown.begin(), unknown.end());
  const double ratio = fastestKnown / fastestUnknown;
  // The bounds work both ways, so an unknown e-mail may be neither much quicker nor much slower.
  // For example, 60 ms against 50 ms gives 1.2 and passes, while 60 ms against 0.6 ms gives 100
  // and fails.
  EXPECT_GT(ratio, 0.5) << "known " << fastestKnown << " s, unknown " << fastestUnknown << " s";
  EXPECT_LT(ratio, 2.0) << "known " << fastestKnown << " s, unknown " << fastestUnknown << " s";
}

}  // namespace
