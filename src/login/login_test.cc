/*
 * Runs the login handler against a temporary database of three users and checks its status, body,
 * cookie and log output. Table-driven tests send one request at a time through the fixture's post,
 * which builds a handler for each call and captures what it prints. The concurrency test instead
 * shares one handler among its threads, then reads each session id back out of the token and looks
 * for its row.
 */
#include "login/login.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jwt/jwt.h"
#include "login/records.h"
#include "models/models.h"
#include "platform/bcrypt/bcrypt.h"
#include "platform/http/recorder.h"
#include "tests/support/temp_db.h"

namespace {

TEST(LoginDescribe, LeavesThePasswordOut) {
  models::User user{7, "alice", "Alice A", "alice@example.com", "$2a$10$secret"};
  EXPECT_EQ(login::Describe(user), "{7 alice Alice A alice@example.com}");
  EXPECT_EQ(login::DescribeWithNames(user),
            "{ID:7 Username:alice Name:Alice A Email:alice@example.com}");
  // With the three texts empty their separators remain, hence three spaces after the 0.
  EXPECT_EQ(login::Describe(models::User{}), "{0   }");
  EXPECT_EQ(login::DescribeWithNames(models::User{}), "{ID:0 Username: Name: Email:}");
}

// GoogleTest builds a new fixture for each test, so ids and session counts start afresh.
class LoginHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: rows inserted with ID 0 are numbered from 1, and the tests below rely on
    // alice being 1 and bob 2.
    for (auto user : {models::User{0, "alice", "Alice", "alice@example.com", "pw-alice"},
                      models::User{0, "bob", "Bob", "bob@example.com", "pw-bob"},
                      models::User{0, "", "", "", ""}}) {
      // The table holds the hash, as the handler's bcrypt check needs; the minimum cost keeps the
      // setup quick.
      user.Password = bcrypt::Hash(user.Password, bcrypt::kMinCost).value();
      ASSERT_TRUE(db::Create(*db_, user));
    }
    settings_.secretKey = "unit-key";
  }
  struct Answer {
    int status;
    std::string body, out, cookie;
  };
  Answer post(const std::string& body) {
    // The throttle belongs to the handler, so a new one per call keeps the failed logins of one
    // case from locking bob out of the next.
    const http::Handler handler = login::LoginHandler(*db_, settings_);
    http::ResponseRecorder w;
    http::Request r;
    r.method = "POST";
    r.body = body;
    // The capture is process-wide and GoogleTest allows one at a time, so post must not be called
    // from several threads.
    testing::internal::CaptureStdout();
    handler(w, r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    return {w.Status(), w.body, out, w.Header().Get("Set-Cookie")};
  }

  testsupport::TempDB db_{db::SchemasOf<models::User, login::Session>()};
  config::Settings settings_;
};

TEST_F(LoginHandlerTest, Outcomes) {
  struct Case {
    std::string name, body;
    int status;
  };
  // Id 2 is bob's own row, while id 1 is alice's, so bob's correct password fails with it. An id
  // of -1 is skipped and the e-mail alone decides. In the nesting cases 511 arrays inside the
  // body's object make 512 levels, which must still be read.
  const Case cases[] = {
      {"right password", R"({"email":"bob@example.com","password":"pw-bob"})", 200},
      {"id narrows to the same row", R"({"email":"bob@example.com","password":"pw-bob","id":2})",
       200},
      {"wrongly typed members are skipped",
       R"({"id":-1,"name":5,"email":"bob@example.com","password":"pw-bob","username":[]})", 200},
      {"keys match without regard to case", R"({"Email":"bob@example.com","PASSWORD":"pw-bob"})",
       200},
      // The row without e-mail or password opens to nothing.
      {"the empty account", R"({"email":"","password":""})", 401},
      {"not JSON: the empty account", "garbage", 401},
      {"id of another row", R"({"email":"bob@example.com","password":"pw-bob","id":1})", 401},
      {"wrong password", R"({"email":"bob@example.com","password":"pw-alice"})", 401},
      {"password over 72 bytes",
       R"({"email":"bob@example.com","password":")" + std::string(80, 'x') + "\"}", 401},
      {"e-mail with different case", R"({"email":"BOB@example.com","password":"pw-bob"})", 401},
      {"password is a string only", R"({"email":"bob@example.com","password":7})", 401},
      {"a member nested up to the limit is skipped",
       R"({"email":"bob@example.com","password":"pw-bob","name":)" + std::string(511, '[') +
           std::string(511, ']') + "}",
       200},
      {"a body nested beyond the limit is not read",
       R"({"email":"bob@example.com","password":"pw-bob","name":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = post(c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"message": "Connected"})");
      EXPECT_EQ(a.cookie.substr(0, 6), "token=");
    } else {
      EXPECT_EQ(a.body, "Invalid credentials");
      EXPECT_EQ(a.cookie, "");
    }
    // The fixture's plain passwords share the prefix "pw-" and a bcrypt hash starts with "$2a$",
    // so these two searches catch either form in the log.
    EXPECT_EQ(a.out.find("pw-"), std::string::npos) << a.out;
    EXPECT_EQ(a.out.find("$2a$"), std::string::npos) << a.out;
  }
}

// True when every line appears in `out`, each after the one before (the database layer may
// add lines of its own between them).
bool linesInOrder(const std::string& out, const std::vector<std::string>& lines) {
  // Only the end of a line is anchored: a match may begin in the middle of a longer line.
  std::size_t at = 0;
  for (const auto& line : lines) {
    at = out.find(line + "\n", at);
    if (at == std::string::npos) return false;
    // Stops on the newline just matched, so a repeated line needs a second occurrence. For
    // "a\nb\n", finding "a" moves the position to 1 and "b" is then found at 2.
    at += line.size();
  }
  return true;
}

TEST_F(LoginHandlerTest, LogLines) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  // The second body's JSON escape decodes to a real newline, which must be logged as a backslash
  // and an "n" so that one request value stays on one line.
  const Case cases[] = {
      {R"({"email":"alice@example.com","password":"pw-alice","name":"N"})",
       {"The user request value {0  N alice@example.com}alice@example.com",
        "Utilisateur trouvé : {ID:1 Username:alice Name:Alice Email:alice@example.com}"}},
      {R"({"email":"x\ny","password":"p","id":3})",
       {"The user request value {3   x\\ny}x\\ny", "Erreur lors de la requête : record not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string out = post(c.body).out;
    EXPECT_TRUE(linesInOrder(out, c.lines)) << out;
    // Position 0 means nothing is printed ahead of the request line, which linesInOrder alone
    // would let pass.
    EXPECT_EQ(out.find("The user request value"), 0u);
  }
}

// Logins at once share their session commits: each still gets a session of its own, on disk by
// the time its answer is made.
TEST_F(LoginHandlerTest, LoginsAtOnceEachGetTheirOwnSessionOnDisk) {
  // Shared by all threads, since the commit group belongs to the handler; separate handlers would
  // never join their commits.
  const http::Handler handler = login::LoginHandler(*db_, settings_);
  const auto sessions = [&](std::string_view condition, const db::Args& args) {
    auto n = db::Count<login::Session>(*db_, condition, args);
    // A failed count becomes -1, which matches none of the expected counts.
    return n ? *n : -1;
  };
  constexpr int kLogins = 12;
  // Sized up front so that each thread writes only its own element; no lock is needed, and the
  // results are read after the joins.
  std::vector<std::string> sids(kLogins);
  std::vector<int> statuses(kLogins, 0);
  std::vector<std::int64_t> rowsAtAnswer(kLogins, 0);
  std::vector<std::thread> threads;
  threads.reserve(kLogins);
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      http::ResponseRecorder w;
      http::Request r;
      r.method = "POST";
      // Odd threads log in as bob and even ones as alice, six each. That stays below
      // kMaxSessionsPerUser (20), so no login ends another's session and all 12 rows remain.
      r.body = i % 2 ? R"({"email":"bob@example.com","password":"pw-bob"})"
                     : R"({"email":"alice@example.com","password":"pw-alice"})";
      handler(w, r);
      statuses[i] = w.Status();
      const std::string cookie = w.Header().Get("Set-Cookie");
      // Skips the six characters of "token=" and stops before the first attribute: in "token=abc;
      // Path=/" the semicolon is at 9, giving length 3.
      const std::string token = cookie.substr(6, cookie.find(';') - 6);
      auto claims = jwt::Validate(token, settings_.secretKey, jwt::NowUnix());
      // Leaves the id empty and the row count 0, which the checks after the joins report.
      if (!claims || !(*claims)["sid"].is_string()) return;
      sids[i] = (*claims)["sid"].get<std::string>();
      // Counted as soon as the handler returns, because a count after the joins could not show
      // that the row preceded its answer.
      rowsAtAnswer[i] = sessions("id = ?", {db::Value(sids[i])});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLogins; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 200);
    EXPECT_FALSE(sids[i].empty());
    EXPECT_EQ(rowsAtAnswer[i], 1);
  }
  // A set drops duplicates, so a smaller size would mean two logins were given the same session.
  EXPECT_EQ(std::set<std::string>(sids.begin(), sids.end()).size(),
            static_cast<std::size_t>(kLogins));
  EXPECT_EQ(sessions("", {}), kLogins);
}

}  // namespace
