// Sign-in seen from outside: the access guard's answers and log lines, and the login route.

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "jwt/jwt.h"
#include "jwt/jwt_internal.h"
#include "models/models.h"
#include "platform/bcrypt/bcrypt.h"
#include "route/route.h"
#include "tests/integration/fixture.h"

namespace {

const std::string kKey = "auth-test-key";

itest::Options withKey() {
  itest::Options options;
  options.env = {{"VARNETTO_SECRET_KEY", kKey}};
  return options;
}

// A token with these header and claims texts, signed with `alg` under `key`.
std::string craft(const std::string& header, const std::string& claims,
                  const std::string& alg = "HS256", const std::string& key = kKey) {
  using jwt::internal::Base64URLEncode;
  const std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  return input + "." + Base64URLEncode(jwt::internal::HMACDigest(alg, key, input).value_or("x"));
}

std::string header(const std::string& alg) { return R"({"alg":")" + alg + R"(","typ":"JWT"})"; }

// What the process wrote to stdout after `mark` bytes.
std::string outputSince(const itest::Server& srv, std::size_t mark) {
  return srv.Stdout().substr(mark);
}

TEST(AccessGuard, AnswersAndLogLines) {
  itest::Server srv(withKey());
  const std::string future = std::to_string(jwt::NowUnix() + 3600);
  const std::string past = std::to_string(jwt::NowUnix() - 3600);
  struct Case {
    std::string name;
    std::string cookie;  // the Cookie header; "" sends none
    std::string body;    // the 401 body
    std::string line;    // the stdout line the guard writes
  };
  const std::string invalid = "Token invalide\n";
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
    const std::size_t mark = srv.Stdout().size();
    itest::Headers headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    const client::Response res = srv.Get("/dashboard", headers);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(outputSince(srv, mark), c.line);
  }
  EXPECT_EQ(srv.Stdout().find(kKey), std::string::npos);
  EXPECT_EQ(srv.Stderr().find(kKey), std::string::npos);
}

// Every route of the application's table, by the method it admits: the guarded ones answer the
// guard's 401 to a request without a session, the public ones never do.
TEST(AccessGuard, CoversExactlyTheGuardedRoutesOfTheTable) {
  itest::Server srv(withKey());
  for (const route::Route& route : route::Routes()) {
    std::string path(route.pattern);
    if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "1");
    if (route.prefix) path += "app.css";
    const std::string method = route.method.empty() ? "GET" : std::string(route.method);
    SCOPED_TRACE(method + " " + path);
    const std::size_t mark = srv.Stdout().size();
    const client::Response res = srv.Do(method, path, "", {});
    const bool guardSpoke = outputSince(srv, mark).find("cookie 'token'") != std::string::npos;
    if (route.access == route::Access::kGuarded) {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "Token manquant ou invalide\n");
      EXPECT_TRUE(guardSpoke);
    } else {
      EXPECT_NE(res.body, "Token manquant ou invalide\n");  // "/api/login" has a 401 of its own
      EXPECT_FALSE(guardSpoke);
    }
  }
}

TEST(AccessGuard, LetsValidTokensThrough) {
  itest::Server srv(withKey());
  const std::string future = std::to_string(jwt::NowUnix() + 3600);
  const std::string good =
      craft(header("HS512"), R"({"exp":)" + future + R"(,"username":"zoe"})", "HS512");
  struct Case {
    std::string name, cookie, line;
  };
  const Case cases[] = {
      {"issued token", "token=" + jwt::CreateToken("alice", kKey).value(),
       "Utilisateur authentifié : alice\n"},
      {"HS384",
       "token=" + craft(header("HS384"), R"({"exp":)" + future + R"(,"username":"bob"})", "HS384"),
       "Utilisateur authentifié : bob\n"},
      {"HS512", "token=" + good, "Utilisateur authentifié : zoe\n"},
      {"empty username",
       "token=" + craft(header("HS256"), R"({"exp":)" + future + R"(,"username":""})"),
       "Utilisateur authentifié : \n"},
      {"first token cookie counts", "token=" + good + "; token=garbage",
       "Utilisateur authentifié : zoe\n"},
      {"a user that does not exist", "token=" + jwt::CreateToken("ghost", kKey).value(),
       "Utilisateur authentifié : ghost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = srv.Stdout().size();
    const client::Response res = srv.Get("/dashboard", {{"Cookie", c.cookie}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(outputSince(srv, mark).substr(0, c.line.size()), c.line);
  }
}

struct Account {
  std::string email, password, username, name;
};

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& a : {alice_, bob_}) {
      ASSERT_EQ(srv_.CreateUser(a.email, a.password, a.username, a.name), 0);
    }
  }
  client::Response post(const std::string& body, const itest::Headers& headers = {}) {
    return srv_.Post("/api/login", body, "application/json", headers);
  }
  static std::string body(const Account& a, const std::string& extra = "") {
    return R"({"email":")" + a.email + R"(","password":")" + a.password + "\"" + extra + "}";
  }

  itest::Server srv_{withKey()};
  const Account alice_{"alice@example.com", "alice pass 1", "alice", "Alice A"};
  const Account bob_{"bob@example.com", "bob pass 2", "bobby", "Bob B"};
};

TEST_F(Login, SuccessSetsTheSessionCookie) {
  const std::size_t mark = srv_.Stdout().size();
  const client::Response res = post(body(alice_));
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
  const std::string out = outputSince(srv_, mark);
  EXPECT_EQ(out.find("The user request value {0   alice@example.com}alice@example.com\n"), 0u)
      << out;
  EXPECT_NE(
      out.find("Utilisateur trouvé : {ID:1 Username:alice Name:Alice A Email:alice@example.com}\n"),
      std::string::npos)
      << out;

  // The cookie opens protected pages; a second login replaces it with a fresh token.
  EXPECT_EQ(srv_.Get("/dashboard", {{"Cookie", "token=" + token}}).status, 200);
  const client::Response again = post(body(bob_), {{"Cookie", "token=" + token}});
  EXPECT_EQ(again.status, 200);
  auto bobClaims = jwt::Validate(itest::SetCookieValue(again, "token"), kKey, jwt::NowUnix());
  ASSERT_TRUE(bobClaims);
  EXPECT_EQ((*bobClaims)["username"], "bobby");
}

TEST_F(Login, AcceptedVariants) {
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

TEST_F(Login, FailedCredentials) {
  struct Case {
    std::string name, request, lookupLine;  // lookupLine "": the table is not read at all
  };
  const std::string found =
      "Utilisateur trouvé : {ID:1 Username:alice Name:Alice A Email:alice@example.com}\n";
  const std::string notFound = "Erreur lors de la requête : record not found\n";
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
    EXPECT_EQ(out.substr(0, 23), "The user request value ");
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
  open.Password = bcrypt::Hash("", bcrypt::kDefaultCost).value();
  ASSERT_TRUE(db::Create(**opened, open));  // empty e-mail, hash of the empty password
  models::User noPassword;
  noPassword.Email = "nopass@example.com";
  noPassword.Password = bcrypt::Hash("", bcrypt::kDefaultCost).value();
  ASSERT_TRUE(db::Create(**opened, noPassword));
  const std::string cases[] = {
      "{}", "not JSON at all", "", R"({"email":"","password":""})",
      R"({"email":"nopass@example.com","password":""})", R"({"email":"","password":"x"})",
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
  const std::string out = srv_.Stdout() + srv_.Stderr();
  for (const std::string& secret :
       {alice_.password, bob_.password, std::string("typo pass"), std::string("$2a$"), kKey}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
  // A line break a client puts in a field cannot forge a line of its own.
  EXPECT_EQ(out.find("\nUtilisateur authentifié : root"), std::string::npos);
}

TEST_F(Login, OnlyPostReachesTheHandler) { EXPECT_EQ(srv_.Get("/api/login").status, 404); }

}  // namespace
