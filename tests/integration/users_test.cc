// The user API seen from outside: checks, answers, stored hashes and log lines.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "models/models.h"
#include "tests/integration/fixture.h"

namespace {

// Each test drives the user routes of its own running server over HTTP, then compares the answer
// with the rows in the server's database file and with the text the server wrote to its output.
// Requests pass through one helper that adds the session headers, while the stored rows are read
// through a second database handle, so a wrong answer cannot hide a wrong write. Refusals are
// tables of cases run in order against one server, so a case that leaves something behind also
// shows in the cases after it. The last test uses a server without a session, to check the guard
// alone.
const std::string kJSON = "application/json";
// The bodies are compared whole, so the space after the colon is part of what is expected.
const std::string kCreated = R"({"message": "User created successfully"})";
const std::string kEmpty = R"({"error": "Request body is empty"})";
const std::string kBadType = R"({"error": "Content-Type must be application/json"})";
const std::string kBadJSON = R"({"error": "Invalid JSON format"})";
const std::string kNoEmail = R"({"error": "Email must not be empty"})";
const std::string kNoPassword = R"({"error": "Password must not be empty"})";

// A logged-in server whose users table holds only the account that logged in (it must stay:
// a session ends with its user). rows() gives the others.
class UsersAPI : public ::testing::Test {
 protected:
  // Must be the address of the account that Authed() logs in with: rows() filters by it, and with
  // another value the assertion in SetUp would fail before any test body ran.
  static constexpr std::string_view kAdmin = "admin@example.com";

  // Logs in before counting, so the account behind the session is already there and the zero
  // proves that rows() hides it. Tests can then compare row counts with just what they created.
  void SetUp() override {
    authed_ = srv_.Authed();
    db_ = openDB();
    ASSERT_EQ(rows().size(), 0u);
  }

  // Opens the same file the running server uses, as a second connection beside the server's own.
  std::unique_ptr<db::Db> openDB() {
    auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
    EXPECT_TRUE(opened);
    return std::move(opened).value();
  }

  // An empty contentType sends no Content-Type header at all, which is how the "no content type"
  // cases are made. The session headers are copied for each call, so a type added for one request
  // does not stay for the next.
  client::Response send(const std::string& method, const std::string& target,
                        const std::string& body, const std::string& contentType = kJSON) {
    itest::Headers headers = authed_;
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return srv_.Do(method, target, body, headers);
  }
  client::Response create(const std::string& body, const std::string& contentType = kJSON) {
    return send("POST", "/api/user/create", body, contentType);
  }
  // The arguments are pasted into the JSON text without escaping, so they must hold no quote,
  // backslash or control character. Tests that need such text write the body themselves and call
  // create().
  client::Response createUser(const std::string& email, const std::string& password,
                              const std::string& username = "u", const std::string& name = "N") {
    return create(R"({"username":")" + username + R"(","name":")" + name + R"(","email":")" +
                  email + R"(","password":")" + password + R"("})");
  }
  // The id is text, not a number, so that tests can put "abc", "-2" or "002" into the path.
  client::Response update(const std::string& id, const std::string& body,
                          const std::string& contentType = kJSON) {
    return send("PUT", "/api/user/update/" + id, body, contentType);
  }
  // Logs in through the real login route: proves what the stored hash was made from.
  long login(const std::string& email, const std::string& password) {
    const std::string body = R"({"email":")" + email + R"(","password":")" + password + R"("})";
    return srv_.Post("/api/login", body, kJSON).status;
  }
  // Reads the table anew on each call, so a result held from before a request serves as a
  // snapshot. Callers index the result and expect the rows in ascending id order.
  std::vector<models::User> rows() {
    auto all = db::FindAll<models::User>(*db_);
    EXPECT_TRUE(all);
    // After a failed read there is no list to filter. The failure is already recorded above, so a
    // test that expects no rows does not pass because of this empty result.
    if (!all) return {};
    std::erase_if(*all, [](const models::User& u) { return u.Email == kAdmin; });
    return *all;
  }

  // Declared before db_, so it is destroyed after it: the test's own database handle closes while
  // the server object and its directory still exist.
  itest::Server srv_;
  itest::Headers authed_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(UsersAPI, CreateStoresABcryptHashThatLogsIn) {
  const auto response = createUser("ana@example.com", "s3cret pass", "ana", "Ana");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kCreated);
  EXPECT_EQ(response.Header("Content-Type"), kJSON);
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Username, "ana");
  EXPECT_EQ(all[0].Name, "Ana");
  EXPECT_EQ(all[0].Email, "ana@example.com");
  // rfind with position 0 can match only at the start, so this is a prefix check: bcrypt variant
  // 2a at cost 10. The 60 characters below are this 7-character prefix, 22 of salt and 31 of hash.
  EXPECT_EQ(all[0].Password.rfind("$2a$10$", 0), 0u);
  EXPECT_EQ(all[0].Password.size(), 60u);
  EXPECT_EQ(login("ana@example.com", "s3cret pass"), 200);
  EXPECT_EQ(login("ana@example.com", "wrong"), 401);
  EXPECT_NE(srv_.Stderr().find("Utilisateur créé avec succès : "), std::string::npos);
}

TEST_F(UsersAPI, CreateRefusesBadRequestsAndStoresNothing) {
  const std::string good = R"({"email":"x@example.com","password":"pw"})";
  struct Case {
    std::string name, contentType, body;
    long status;
    std::string answer, logLine;
  };
  // The table also fixes the order of the checks: empty body, content type, decoding, e-mail,
  // password, then hashing. An empty body sent as text/plain therefore gets 400 and not 415, and
  // "{}" is told about the e-mail although the password is missing too. The type must match
  // exactly, and white space counts as a body that fails to decode.
  const Case cases[] = {
      {"charset parameter", "application/json; charset=utf-8", good, 415, kBadType,
       "Content-Type invalide. Requis: application/json"},
      {"letter case", "Application/JSON", good, 415, kBadType, "Content-Type invalide."},
      {"no content type", "", good, 415, kBadType, "Content-Type invalide."},
      {"form type", "application/x-www-form-urlencoded", good, 415, kBadType,
       "Content-Type invalide."},
      {"empty body", kJSON, "", 400, kEmpty, "Le corps de la requête est vide"},
      {"empty body checked before type", "text/plain", "", 400, kEmpty,
       "Le corps de la requête est vide"},
      {"white space only", kJSON, " \n\t ", 400, kBadJSON, "Erreur lors du décodage du JSON : "},
      {"not JSON", kJSON, "email=x", 400, kBadJSON, "Erreur lors du décodage du JSON : "},
      {"id of the wrong type", kJSON, R"({"id":"x","email":"x@example.com","password":"p"})", 400,
       kBadJSON, "Erreur lors du décodage du JSON : "},
      {"password of the wrong type", kJSON, R"({"email":"x@example.com","password":12})", 400,
       kBadJSON, "Erreur lors du décodage du JSON : "},
      {"73-byte password", kJSON,
       R"({"email":"x@example.com","password":")" + std::string(73, 'p') + R"("})", 500,
       R"({"error": "Failed to hash password"})",
       "Erreur lors du hachage du mot de passe : bcrypt: password length exceeds 72 bytes"},
      // An account nobody needs credentials for is never made.
      {"empty object", kJSON, "{}", 400, kNoEmail, "Erreur : e-mail vide"},
      {"empty e-mail", kJSON, R"({"email":"","password":"pw"})", 400, kNoEmail,
       "Erreur : e-mail vide"},
      {"no e-mail", kJSON, R"({"username":"x","password":"pw"})", 400, kNoEmail,
       "Erreur : e-mail vide"},
      {"empty password", kJSON, R"({"email":"x@example.com","password":""})", 400, kNoPassword,
       "Erreur : mot de passe vide"},
      {"no password", kJSON, R"({"email":"x@example.com"})", 400, kNoPassword,
       "Erreur : mot de passe vide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = create(c.body, c.contentType);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(response.Header("Content-Type"), kJSON);
    EXPECT_NE(srv_.Stderr().find(c.logLine), std::string::npos);
    // Checked after each case, so the case that stored a row is the one named in the failure.
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(UsersAPI, CreateEdgesOfKeysAndPasswords) {
  // An id given in the request is used; the next one counts on from it.
  EXPECT_EQ(create(R"({"id":7,"email":"seven@example.com","password":"p7"})").status, 200);
  EXPECT_EQ(createUser("eight@example.com", "p8").status, 200);
  // Keys match without regard to case; unknown keys are ignored; only the first value counts.
  EXPECT_EQ(create(R"({"EMAIL":"Case@Example.com","PassWord":"pc","role":"admin"} {"x":1})").status,
            200);
  // 72 bytes are the most bcrypt reads: accepted whole.
  const std::string longest(72, 'k');
  EXPECT_EQ(createUser("long@example.com", longest).status, 200);
  const auto all = rows();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].ID, 7u);
  EXPECT_EQ(all[1].ID, 8u);
  // Only the keys ignore letter case; the address is stored with the capitals it was sent with.
  EXPECT_EQ(all[2].Email, "Case@Example.com");
  EXPECT_EQ(login("Case@Example.com", "pc"), 200);
  EXPECT_EQ(login("long@example.com", longest), 200);
  // One byte short must fail: it shows that the 72nd byte took part in the hash and was not cut
  // off.
  EXPECT_EQ(login("long@example.com", std::string(71, 'k')), 401);
}

// The e-mail is the unique field. The second create shares its username with the first and is
// stored; the third has a new username but a used e-mail and is not, which leaves two rows.
TEST_F(UsersAPI, CreateRefusesADuplicateEmailButNotAUsername) {
  ASSERT_EQ(createUser("dup@example.com", "p1", "same").status, 200);
  EXPECT_EQ(createUser("other@example.com", "p2", "same").status, 200);
  const auto response = createUser("dup@example.com", "p3", "third");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error": "Failed to create user"})");
  EXPECT_NE(srv_.Stderr().find("Erreur lors de la création de l'utilisateur : "),
            std::string::npos);
  EXPECT_EQ(rows().size(), 2u);
}

// An id given is the row's id and ids are never reused: one that no client reads exactly would
// use up the table's ids (the engine's largest, 2^63 - 1, leaves none for the next create).
TEST_F(UsersAPI, AnIDPastWhatEveryClientReadsIsRefusedAndLaterCreatesGoOn) {
  // In order: 2^63 - 1, then 2^53, the smallest id refused, then 2^64 - 1, which fits only an
  // unsigned 64-bit number. All three must be refused by the same range check, with the id
  // repeated exactly in the log line.
  for (const std::string id : {"9223372036854775807", "9007199254740992", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    const auto response =
        create(R"({"id":)" + id + R"(,"email":"big@example.com","password":"p"})");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, kBadJSON);
    EXPECT_NE(srv_.Stderr().find("Erreur lors du décodage du JSON : id " + id +
                                 " is out of range (1 to 9007199254740991)"),
              std::string::npos);
    EXPECT_TRUE(rows().empty());
  }
  // Had one of the refused ids reached the table, its sequence would have moved up and this create
  // could not get an ordinary id.
  EXPECT_EQ(createUser("after@example.com", "p").status, 200);
  EXPECT_EQ(create(R"({"id":9007199254740991,"email":"top@example.com","password":"p"})").status,
            200);
  // The range applies to ids that a request names, not to those the database hands out: after 2^53
  // - 1 is stored, this row gets 2^53, a value the loop above saw refused.
  EXPECT_EQ(createUser("next@example.com", "p").status, 200);
  const auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].ID, 9007199254740991u);
  EXPECT_EQ(all[2].ID, 9007199254740992u);
  EXPECT_EQ(login("next@example.com", "p"), 200);
}

TEST_F(UsersAPI, AnInsertTheDatabaseRefusesLogsOnlyItsFailure) {
  // A table whose sequence is used up (set from outside, as an sqlite3 shell would): the
  // database refuses every insert that leaves the key to it, and rolls back that insert's
  // transaction by itself.
  ASSERT_EQ(create(R"({"id":5,"email":"last@example.com","password":"p"})").status, 200);
  // SQLite gives an AUTOINCREMENT key one more than the stored sequence. With the sequence at 2^63
  // - 1 there is no larger key, so the insert fails with "database or disk is full" although the
  // disk has room.
  ASSERT_TRUE(
      db_->Exec("UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'users'"));
  // Stdout() returns everything since the start, so the length is taken after the setup and just
  // before the request under test; substr(before) then leaves only what that request logged.
  const std::size_t before = srv_.Stdout().size();
  const auto refused = createUser("next@example.com", "p2");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error": "Failed to create user"})");
  // Beside the guard's line, one line: the refused statement's.
  std::vector<std::string> lines;
  std::istringstream logged(srv_.Stdout().substr(before));
  for (std::string line; std::getline(logged, line);) {
    if (!line.starts_with("Utilisateur authentifié : ")) lines.push_back(line);
  }
  // Exactly one matters: a rollback sent after the database had already ended the transaction
  // would fail as well and add a second line.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("database or disk is full [")) << lines[0];
  EXPECT_NE(lines[0].find("] INSERT INTO `users`"), std::string::npos) << lines[0];
  // The server goes on reading and writing.
  EXPECT_EQ(login("last@example.com", "p"), 200);
  // An update keeps its row's key and needs nothing from the used-up sequence, so it must succeed.
  // It also shows that the refused insert left no transaction open to block later writes.
  EXPECT_EQ(update("5", R"({"email":"last@example.com","name":"Last"})").status, 200);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(UsersAPI, UpdateReplacesEveryFieldAndKeepsTheHashWithoutAPassword) {
  ASSERT_EQ(createUser("bob@example.com", "old pass", "bob", "Bob").status, 200);
  const std::string id = std::to_string(rows()[0].ID);
  // Kept for comparison: bcrypt salts each hash, so even hashing the same password again would
  // give other text. An equal string later means the stored hash was left alone.
  const std::string firstHash = rows()[0].Password;

  // Full replacement: a missing member clears its field; no password keeps the stored hash.
  auto response = update(id, R"({"email":"robert@example.com","name":"Robert","id":99})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.Header("Content-Type"), kJSON);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  // The id in the path decides which row is written; the 99 in the body neither moves nor
  // renumbers it.
  EXPECT_EQ(std::to_string(all[0].ID), id);
  EXPECT_EQ(all[0].Username, "");
  EXPECT_EQ(all[0].Name, "Robert");
  EXPECT_EQ(all[0].Email, "robert@example.com");
  EXPECT_EQ(all[0].Password, firstHash);
  EXPECT_EQ(login("robert@example.com", ""), 401);  // no account opens to an empty password
  EXPECT_EQ(login("robert@example.com", "old pass"), 200);

  // An empty password keeps it too.
  EXPECT_EQ(update(id, R"({"email":"bob@example.com","password":""})").status, 200);
  EXPECT_EQ(rows()[0].Password, firstHash);

  // A new password is hashed and replaces the old one.
  EXPECT_EQ(update("00" + id, R"({"email":"bob@example.com","password":"new pass"})").status, 200);
  // The update above wrote the id with leading zeros, such as "002" for row 2. That the new
  // password logs in shows that the zeros were dropped and the same row was found.
  EXPECT_EQ(login("bob@example.com", "new pass"), 200);
  EXPECT_EQ(login("bob@example.com", "old pass"), 401);
  EXPECT_NE(srv_.Stderr().find("Utilisateur update avec succès : "), std::string::npos);
}

TEST_F(UsersAPI, UpdateFailuresChangeNothing) {
  ASSERT_EQ(createUser("a@example.com", "pa", "a", "A").status, 200);
  ASSERT_EQ(createUser("b@example.com", "pb", "b", "B").status, 200);
  const auto before = rows();
  const std::string idA = std::to_string(before[0].ID);
  // Valid in itself, so a case that sends it can fail only because of its id or its content type.
  const std::string good = R"({"email":"new@example.com","password":"pw"})";
  struct Case {
    std::string name, id, contentType, body;
    long status;
    std::string answer;
  };
  // Unlike create, update answers its 500s with an empty body, be it a bad id, a taken e-mail or a
  // password too long to hash. "99999999999999999999" is above 2^64 - 1, about 1.8 * 10^19, and
  // must be refused rather than wrapped round to some other row's id.
  const Case cases[] = {
      {"empty body", idA, kJSON, "", 400, kEmpty},
      {"charset parameter", idA, "application/json; charset=utf-8", good, 415, kBadType},
      {"not JSON", idA, kJSON, "{", 400, kBadJSON},
      {"e-mail of another user", idA, kJSON, R"({"email":"b@example.com"})", 500, ""},
      {"73-byte password", idA, kJSON,
       R"({"email":"a@example.com","password":")" + std::string(73, 'p') + R"("})", 500, ""},
      {"only a name", idA, kJSON, R"({"name":"A"})", 400, kNoEmail},
      {"empty e-mail", idA, kJSON, R"({"email":"","password":"pw"})", 400, kNoEmail},
      {"missing id", "424242", kJSON, good, 500, ""},
      {"negative id", "-" + idA, kJSON, good, 500, ""},
      {"not a number", "abc", kJSON, good, 500, ""},
      {"beyond 64 bits", "99999999999999999999", kJSON, good, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = update(c.id, c.body, c.contentType);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(response.Header("Content-Type"), kJSON);
    const auto after = rows();
    // Stops the test on a lost or added row, which also keeps the index below within both lists.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].Email, before[i].Email);
      EXPECT_EQ(after[i].Username, before[i].Username);
      EXPECT_EQ(after[i].Password, before[i].Password);
    }
  }
}

TEST_F(UsersAPI, UpdateLogsTheFoundUserOnlyWhenThereIsOne) {
  // The body has no e-mail, yet the answer is 500 and not 400: the row is looked up before the
  // fields are checked. The log has to be searched now, since the update further down does write
  // the line.
  EXPECT_EQ(update("31337", R"({"name":"x"})").status, 500);
  EXPECT_EQ(srv_.Stderr().find("Utilisateur update avec succès"), std::string::npos);
  ASSERT_EQ(createUser("c@example.com", "pc", "carol", "Carol").status, 200);
  // The line comes as soon as the row is found, even when the body then fails to decode.
  EXPECT_EQ(update(std::to_string(rows()[0].ID), "not json").status, 400);
  const std::string err = srv_.Stderr();
  EXPECT_NE(err.find("Utilisateur update avec succès : "), std::string::npos);
  EXPECT_NE(err.find("carol"), std::string::npos);
}

TEST_F(UsersAPI, DeleteNeedsTheJSONTypeButNoBody) {
  ASSERT_EQ(createUser("d@example.com", "pd", "dave", "Dave").status, 200);
  const std::string id = std::to_string(rows()[0].ID);
  struct Case {
    std::string name, target, contentType;
    long status;
    std::string answer;
  };
  // The order matters, as all cases share one row: the first four must leave it in place, the
  // fifth removes it, and the sixth finds nothing and answers like any missing id.
  const Case cases[] = {
      {"no content type", "/api/user/delete/" + id, "", 415, kBadType},
      {"other type", "/api/user/delete/" + id, "text/plain", 415, kBadType},
      {"bad id", "/api/user/delete/abc", kJSON, 500, ""},
      {"missing id", "/api/user/delete/777", kJSON, 500, ""},
      {"deleted", "/api/user/delete/" + id, kJSON, 200, ""},
      {"deleted twice", "/api/user/delete/" + id, kJSON, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = send("DELETE", c.target, "", c.contentType);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(response.Header("Content-Type"), kJSON);
    // The table must be empty from the successful delete on. The second delete is named separately
    // because its status is 500 although the row is already gone.
    EXPECT_EQ(rows().empty(), c.status == 200 || c.name == "deleted twice");
  }
  EXPECT_NE(srv_.Stderr().find("Utilisateur delete avec succès : "), std::string::npos);
}

TEST_F(UsersAPI, ReadAnswersNeverCarryTheHash) {
  // Whole answers are compared, so an added member, such as a password or its hash, would break
  // the match.
  const std::string admin =
      R"({"id":1,"username":"admin","name":"","email":"admin@example.com","role":"admin"})";
  auto response = srv_.Get("/api/user/all/", authed_);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[" + admin + "]\n");
  EXPECT_EQ(response.Header("Content-Type"), kJSON);

  // The ids 3 and 5 are given so that 4 stays free for the lookup that finds nobody.
  ASSERT_EQ(create(R"({"id":3,"username":"<a&b>","name":"Eve","email":"e@example.com",)"
                   R"("password":"hunter2"})")
                .status,
            200);
  ASSERT_EQ(create(R"({"id":5,"username":"fay","name":"Fay","email":"f@example.com",)"
                   R"("password":"hunter3"})")
                .status,
            200);
  const std::string eve =
      R"({"id":3,"username":"\u003ca\u0026b\u003e","name":"Eve","email":"e@example.com",)"
      R"("role":"admin"})";
  const std::string fay =
      R"({"id":5,"username":"fay","name":"Fay","email":"f@example.com","role":"admin"})";
  struct Case {
    std::string target;
    long status;
    std::string body;
  };
  // "005" and "+5" both read as 5. A number without a row, 4 or -3, gives 200 with null, while
  // text that is no number gives 500. That includes "all" without its closing slash, which is
  // taken for an id.
  const Case cases[] = {
      {"/api/user/all/", 200, "[" + admin + "," + eve + "," + fay + "]\n"},
      {"/api/user/3", 200, eve + "\n"},
      {"/api/user/005", 200, fay + "\n"},
      {"/api/user/+5", 200, fay + "\n"},
      {"/api/user/4", 200, "null\n"},
      {"/api/user/-3", 200, "null\n"},
      {"/api/user/all", 500, ""},
      {"/api/user/abc", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    response = srv_.Get(c.target, authed_);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.Header("Content-Type"), kJSON);
  }
  const std::string err = srv_.Stderr();
  EXPECT_NE(err.find("Utilisateur ID avec succès : 3\n"), std::string::npos);
  // No account has the id 0, so this line comes from a lookup that found no user. The line feed in
  // both searches keeps 3 from matching 30.
  EXPECT_NE(err.find("Utilisateur ID avec succès : 0\n"), std::string::npos);
  EXPECT_NE(err.find("Utilisateur read avec succès : "), std::string::npos);
}

TEST_F(UsersAPI, NoPasswordOrHashReachesTheLogs) {
  ASSERT_EQ(createUser("g@example.com", "plain-secret-1", "gil", "Gil").status, 200);
  const std::string id = std::to_string(rows()[0].ID);
  const std::string hash = rows()[0].Password;
  EXPECT_EQ(update(id, R"({"email":"g@example.com","password":"plain-secret-2"})").status, 200);
  EXPECT_EQ(srv_.Get("/api/user/" + id, authed_).status, 200);
  EXPECT_EQ(srv_.Get("/api/user/all/", authed_).status, 200);
  EXPECT_EQ(send("DELETE", "/api/user/delete/" + id, "").status, 200);
  // Taken after create, update, both reads and delete have run, and from both streams: failed
  // statements are logged to stdout, the user lines to stderr.
  const std::string logs = srv_.Stdout() + srv_.Stderr();
  // The bare "$2a$" catches a bcrypt hash the test never reads, such as the one made for the
  // second password.
  for (const std::string& secret :
       {std::string("plain-secret-1"), std::string("plain-secret-2"), hash, std::string("$2a$")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}

TEST_F(UsersAPI, ClientTextCannotStartALogLineOfItsOwn) {
  // Shaped like a log line with its time stamp. It follows a line feed in the username, so if that
  // were written raw, this text would begin a line of its own.
  const std::string forged = "2001/01/01 00:00:00 forged";
  ASSERT_EQ(create(R"({"username":"a\n)" + forged +
                   R"(","name":"b\r\u0001","email":"c@x.org",)"
                   R"("password":"p"})")
                .status,
            200);
  const std::string id = std::to_string(rows()[0].ID);
  EXPECT_EQ(srv_.Get("/api/user/" + id, authed_).status, 200);
  EXPECT_EQ(srv_.Get("/api/user/all/", authed_).status, 200);
  // Sends the same values again, so one expected text fits the lines written before and after the
  // update.
  EXPECT_EQ(update(id, R"({"username":"a\n)" + forged +
                           R"(","name":"b\r\u0001",)"
                           R"("email":"c@x.org","password":"p"})")
                .status,
            200);
  EXPECT_EQ(send("DELETE", "/api/user/delete/" + id, "").status, 200);
  const std::string err = srv_.Stderr();
  EXPECT_EQ(err.find("\n" + forged), std::string::npos);
  EXPECT_EQ(err.find('\r'), std::string::npos);
  // One line for each operation that logs a user, since each could fail to escape by itself. The
  // logged-in account shows two spaces in a row because its name is empty.
  for (const std::string& line : {std::string("Utilisateur créé avec succès : {"),
                                  std::string("Utilisateur read avec succès : {"),
                                  // The list starts with the logged-in account.
                                  std::string("Utilisateur read avec succès : "
                                              "[{1 admin  admin@example.com} {"),
                                  std::string("Utilisateur update avec succès : {"),
                                  std::string("Utilisateur delete avec succès : {")}) {
    SCOPED_TRACE(line);
    // The control characters must appear as visible escapes. For id 2 the user reads {2
    // a\n2001/01/01 00:00:00 forged b\r\x01, then the e-mail and the closing brace, with no
    // password among the fields.
    EXPECT_NE(err.find(line + id + " a\\n" + forged + " b\\r\\x01 c@x.org}"), std::string::npos);
  }
}

// Uses no fixture, because UsersAPI would log in first.
TEST(UsersGuard, EveryRouteNeedsASession) {
  itest::Server srv;
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/user/create"},
                                                        {"PUT", "/api/user/update/1"},
                                                        {"DELETE", "/api/user/delete/1"},
                                                        {"GET", "/api/user/all/"},
                                                        {"GET", "/api/user/1"}}) {
    SCOPED_TRACE(method + " " + target);
    // The right content type and a body that is not empty rule out the 415 and 400 for those, so a
    // 401 here comes from the missing session.
    const std::string body = method == "GET" ? "" : "{}";
    EXPECT_EQ(srv.Do(method, target, body, {{"Content-Type", kJSON}}).status, 401);
  }
}

}  // namespace
