// Who may do what, seen from outside: an admin manages users, save paths and Debrid-Link
// accounts; a member watches, searches, scans the existing save paths and downloads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "models/models.h"
#include "tests/integration/fixture.h"

namespace {

const std::string kJSON = "application/json";
const std::string kForm = "application/x-www-form-urlencoded";
// Refusals come in two shapes, JSON for the API routes and plain French text for pages. The tests
// compare whole bodies, so the final newline of the page text counts.
const std::string kApiRefusal = R"({"error": "Admin role required"})";
const std::string kPageRefusal = "Accès refusé : cette page est réservée aux administrateurs\n";

// Gives each test its own server, one admin and one member, both held as ready-made Cookie
// headers. Requests go over HTTP through send(), while db_ is a second connection to the server's
// SQLite file, used to check what was really stored and to change rows behind the server's back.
// db_ is declared after srv_, so it is closed before the server is destroyed.
class Roles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The admin must come before any other account: the tests address it as user 1.
    admin_ = srv_.Authed();
    // The member is made through the command line, so the --role option is exercised by every test
    // of this fixture. Without this account no later step has a meaning, hence the ASSERT on the
    // exit code.
    const itest::RunResult made =
        srv_.Run({"create-user", "--email", "member@example.com", "--password", "member pass",
                  "--username", "mia", "--role", "member"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    member_ = {{"Cookie", "token=" + login("member@example.com", "member pass")}};
    db_ = openDB();
    // Relies on the new server already having at least one save path, since front() needs a
    // non-empty result. The id is turned into text because it is only used to build URLs.
    pathID_ = std::to_string(db::FindAll<models::PathDownload>(*db_)->front().ID);
    // One linked account exists so that the settings/delete route has a real target: if a member's
    // request got through, the count in snapshot() would fall from 1 to 0.
    debridlink::DebridAccount account;
    account.Host = "debrid-link.com";
    account.Username = "linked";
    account.IsActive = true;
    ASSERT_TRUE(db::Create(*db_, account));
    // The id is read only after Create, which fills it in.
    accountID_ = std::to_string(account.ID);
  }

  std::unique_ptr<db::Db> openDB() {
    auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // work only in void functions. The same holds for the other helpers that return something.
    EXPECT_TRUE(opened);
    return std::move(opened).value();
  }
  // Logs in over HTTP and returns the bare token; a caller who wants a Cookie header must put
  // "token=" before it. The JSON is joined by hand without escaping, so neither argument may hold
  // a quote or a backslash.
  std::string login(const std::string& email, const std::string& password) {
    const client::Response res = srv_.Post(
        "/api/login", R"({"email":")" + email + R"(","password":")" + password + R"("})", kJSON);
    EXPECT_EQ(res.status, 200) << res.body;
    return itest::SetCookieValue(res, "token");
  }
  client::Response send(const itest::Headers& who, const std::string& method,
                        const std::string& target, const std::string& body = "",
                        const std::string& contentType = "") {
    // Works on a copy, so the Content-Type of one request never stays in admin_ or member_ for the
    // next. An empty contentType sends no such header from here.
    itest::Headers headers = who;
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return srv_.Do(method, target, body, headers);
  }
  // Reads the stored role from the database rather than from an answer of the server. An unknown
  // address fails the test and gives an empty string, so the caller's comparison still runs.
  std::string roleOf(const std::string& email) {
    auto user = db::First<models::User>(*db_, "email = ?", {db::Value(email)});
    EXPECT_TRUE(user);
    return user ? user->Role : "";
  }
  // What a member's refused request could have changed.
  std::string snapshot() {
    std::string s;
    // The lists are fetched as the admin, so admin_ must still have its rights when this is
    // called: otherwise two equal refusals would compare as "nothing changed". Debrid accounts
    // enter by their number only.
    for (const std::string target : {"/api/user/all/", "/api/pathDownload/all/"}) {
      s += srv_.Get(target, admin_).body;
    }
    s += std::to_string(db::Count<debridlink::DebridAccount>(*db_, "", {}).value());
    return s;
  }

  itest::Server srv_;
  itest::Headers admin_, member_;
  std::unique_ptr<db::Db> db_;
  std::string pathID_, accountID_;
};

TEST_F(Roles, CreateUserMakesAnAdminUnlessToldMember) {
  EXPECT_EQ(roleOf("admin@example.com"), "admin");
  EXPECT_EQ(roleOf("member@example.com"), "member");
  // An unknown role must stop the command before it writes: exit code 1, a message that names the
  // option, and no row for the address. Only "--role" is looked for, so the rest of the message
  // may be reworded.
  const itest::RunResult wrong = srv_.Run(
      {"create-user", "--email", "x@example.com", "--password", "x pass", "--role", "owner"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("--role"), std::string::npos) << wrong.err;
  EXPECT_EQ(db::Count<models::User>(*db_, "email = ?", {db::Value("x@example.com")}).value(), 0);
}

// Every route only admins use, asked by a member: refused, and nothing changes. The same
// requests from an admin reach their handlers.
TEST_F(Roles, AMemberIsRefusedEverythingOnlyAdminsDo) {
  struct Case {
    std::string method, target, body, contentType;
    bool api;
  };
  // Taken without a check, as SetUp has already stopped the test if this account could not be
  // made.
  const std::string memberID = std::to_string(
      db::First<models::User>(*db_, "email = ?", {db::Value("member@example.com")})->ID);
  // The table is run twice, first as the member and then as the admin. In the second pass the
  // requests can take effect, so a row may meet what earlier rows left behind; keep that in mind
  // when adding or moving one.
  const Case cases[] = {
      {"POST", "/api/user/create", R"({"email":"evil@example.com","password":"x"})", kJSON, true},
      {"PUT", "/api/user/update/" + memberID, R"({"email":"member@example.com","role":"admin"})",
       kJSON, true},
      {"GET", "/api/user/all/", "", "", true},
      {"GET", "/api/user/1", "", "", true},
      {"POST", "/api/pathDownload/create", R"({"path":"/etc","pathName":"etc"})", kJSON, true},
      {"PUT", "/api/pathDownload/update/" + pathID_, R"({"path":"/","pathName":"x"})", kJSON, true},
      {"DELETE", "/api/pathDownload/delete/" + pathID_, "", kJSON, true},
      {"GET", "/api/pathDownload/all/", "", "", true},
      {"POST", "/api/pathDownload/folder/" + pathID_, "", kForm, true},
      {"POST", "/validate-path", R"({"path":"/etc/shadow"})", kJSON, true},
      {"GET", "/settings", "", "", false},
      {"GET", "/roroderevoer/settings", "", "", false},
      {"POST", "/roroderevoer/settings", "username=evil&password=evil", kForm, false},
      {"GET", "/roroderevoer/settings/delete?id=" + accountID_, "", "", false},
      {"GET", "/roroderevoer/table-refresh", "", "", false},
      {"GET", "/roroderevoer/poll-status", "", "", false},
      {"GET", "/roroderevoer/link-attempt", "", "", false},
      {"GET", "/users", "", "", false},
      {"POST", "/users", "email=evil%40example.com&password=x&role=admin", kForm, false},
      {"POST", "/users/" + memberID + "/role", "role=admin", kForm, false},
      {"GET", "/films/review", "", "", false},
      {"GET", "/films/ignored", "", "", false},
      {"POST", "/films/ignored/1/allow", "", kForm, false},
      {"GET", "/films/1/match?title=x", "", "", false},
      {"POST", "/films/1/match", "tmdb_id=603&title=x", kForm, false},
      {"POST", "/films/1/remove", "ignore=1", kForm, false},
      {"GET", "/films/1/candidate?path=/t/p/w92/x.jpg", "", "", false},
      {"POST", "/users/1/delete", "", kForm, false},
      {"DELETE", "/api/user/delete/" + memberID, "", kJSON, true},  // last: it ends a session
  };
  // Taken before the first refused request and compared before the admin's pass, which does change
  // data.
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const client::Response res = send(member_, c.method, c.target, c.body, c.contentType);
    EXPECT_EQ(res.status, 403);
    // These requests carry no Accept header, so a refused page is answered in plain text; a
    // browser's request for HTML gets the layout instead, as AMembersNavigationGetsARefusalPage
    // checks.
    EXPECT_EQ(res.body, c.api ? kApiRefusal : kPageRefusal);
    EXPECT_EQ(res.Header("Content-Type"), c.api ? kJSON : "text/plain; charset=utf-8");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(roleOf("member@example.com"), "member");
  for (const Case& c : cases) {
    SCOPED_TRACE("admin: " + c.method + " " + c.target);
    // Any status but 403 will do. Ids such as film 1 need not exist here, and an error from the
    // handler itself still shows that the role did not stop the request.
    EXPECT_NE(send(admin_, c.method, c.target, c.body, c.contentType).status, 403);
  }
}

TEST_F(Roles, AMemberWatchesSearchesScansAndDownloads) {
  for (const std::string target :
       {"/dashboard", "/films", "/films?q=matrix", "/downloads", "/api/download/all", "/library"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(send(member_, "GET", target).status, 200);
  }
  EXPECT_EQ(send(member_, "GET", "/api/scan/" + pathID_).status, 200);
  const long started = send(member_, "POST", "/films/scans/" + pathID_, "", kForm).status;
  // Integer division keeps the first digit, so 200 gives 2 and 303 gives 3: a direct answer and a
  // redirect are both accepted.
  EXPECT_TRUE(started / 100 == 2 || started / 100 == 3) << started;
  const client::Response added =
      send(member_, "POST", "/api/download/add",
           "link=https%3A%2F%2Fhost.example%2Ff.mkv&path_id=" + pathID_, kForm);
  ASSERT_EQ(added.status, 200) << added.body;
  const std::size_t at = added.body.find("data-job-id=\"");
  ASSERT_NE(at, std::string::npos) << added.body;
  // The searched text data-job-id=" is 13 characters long, so the id starts at at + 13 and ends
  // before the next quote. With the attribute found at 100 and the id 7, the closing quote is at
  // 114 and the length is 114 - 100 - 13 = 1. The ASSERT above matters because adding 13 to npos
  // would wrap round to a small, wrong position.
  const std::string job = added.body.substr(at + 13, added.body.find('"', at + 13) - at - 13);
  for (const std::string action : {"pause", "resume", "start"}) {
    SCOPED_TRACE(action);
    // Whether the job can be paused, resumed or started in its present state is not the question
    // here, so only the refusal for the role is ruled out.
    EXPECT_NE(send(member_, "POST", "/api/download/" + action + "/" + job, "", kForm).status, 403);
  }
  // Unlike the actions above, the deletion has to succeed: any 2xx status passes.
  EXPECT_EQ(send(member_, "DELETE", "/api/download/delete/" + job, "", kForm).status / 100, 2);
}

// A browser navigation to an admins' page gets the reason inside the layout, with the
// member's navigation and the way back.
TEST_F(Roles, AMembersNavigationGetsARefusalPage) {
  // A copy, so that the Accept header which asks for HTML does not stay in member_.
  itest::Headers browser = member_;
  browser.emplace_back("Accept", "text/html");
  const client::Response res = send(browser, "GET", "/users");
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find("Accès refusé : cette page est réservée aux administrateurs"),
            std::string::npos);
  EXPECT_NE(res.body.find(R"(href="/dashboard")"), std::string::npos);
  EXPECT_EQ(res.body.find(R"(href="/users")"), std::string::npos) << res.body;
}

// Each person is offered only what they may do; a change of role shows at the next page.
TEST_F(Roles, PagesOfferOnlyWhatThePersonMayDo) {
  // Whole attributes are searched, both quotes included, so "/settings" is not found by mistake
  // inside "/roroderevoer/settings".
  const std::string adminOnly[] = {R"(href="/settings")", R"(href="/roroderevoer/settings")",
                                   R"(href="/users")", R"(href="/films/review")",
                                   R"(href="/films/ignored")"};
  // Joins the three pages and returns the links found in at least one of them, each once and in
  // the order of adminOnly. An empty result therefore means that nothing is offered, and a size of
  // 5 that every link is.
  auto offered = [&](const itest::Headers& who) {
    std::string pages;
    for (const std::string target : {"/dashboard", "/films", "/downloads"}) {
      itest::Headers browser = who;
      browser.emplace_back("Accept", "text/html");
      const client::Response res = send(browser, "GET", target);
      EXPECT_EQ(res.status, 200) << target;
      pages += res.body;
    }
    std::vector<std::string> found;
    for (const std::string& link : adminOnly) {
      if (pages.find(link) != std::string::npos) found.push_back(link);
    }
    return found;
  };
  EXPECT_EQ(offered(member_), std::vector<std::string>{});
  EXPECT_EQ(offered(admin_).size(), std::size(adminOnly));
  // Made an admin by another process (sqlite3 beside the server): the next page shows it.
  ASSERT_TRUE(db_->Exec("UPDATE users SET role = 'admin' WHERE email = ?",
                        {std::string("member@example.com")}));
  // The cookie is the one from SetUp, with no new login between: the role has to be looked up
  // again for the request, not remembered from the login.
  EXPECT_EQ(offered(member_).size(), std::size(adminOnly));
  ASSERT_TRUE(db_->Exec("UPDATE users SET role = 'member' WHERE email = ?",
                        {std::string("member@example.com")}));
  EXPECT_EQ(offered(member_), std::vector<std::string>{});
  // Hiding the links is not enough; the route itself must refuse again too.
  EXPECT_EQ(send(member_, "GET", "/users").status, 403);
}

// The admins' page: create, change a role, delete, each answered with the list as it stands;
// the refusals say why in French and change nothing.
TEST_F(Roles, TheUsersPageCreatesChangesAndDeletes) {
  // The HX-Request header marks these as htmx requests. It goes into a copy, so admin_ stays plain
  // for snapshot().
  itest::Headers htmx = admin_;
  htmx.emplace_back("HX-Request", "true");
  auto post = [&](const std::string& target, const std::string& body) {
    return send(htmx, "POST", target, body, kForm);
  };
  const client::Response page = send(htmx, "GET", "/users");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("member@example.com"), std::string::npos);
  // This label goes with there being a single admin. It is looked for again after zoe's promotion,
  // when it must be gone.
  EXPECT_NE(page.body.find("Seul administrateur"), std::string::npos);

  // In a form body %C3%A9 is the UTF-8 é and a plus sign is a space, so the password becomes "zoe
  // pass". The login below with that text proves that it was decoded before being stored.
  const client::Response made = post(
      "/users", "username=zoe&name=Zo%C3%A9&email=zoe%40example.com&password=zoe+pass&role=member");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_NE(made.body.find("zoe@example.com"), std::string::npos);
  EXPECT_EQ(roleOf("zoe@example.com"), "member");
  EXPECT_FALSE(login("zoe@example.com", "zoe pass").empty());

  struct Refused {
    std::string target, body;
    long status;
    std::string text;
  };
  const std::string zoe = std::to_string(
      db::First<models::User>(*db_, "email = ?", {db::Value("zoe@example.com")})->ID);
  // Each row breaks one rule, and the order of the accounts above matters: zoe must exist for the
  // duplicate address, and user 1 must be the only admin for both 409 answers about the last one.
  // The password of 73 letters is one byte over the limit of 72. An id that is not a number gets
  // the same 404 as one that does not exist.
  const Refused refused[] = {
      {"/users", "email=zoe%40example.com&password=x&role=member", 409,
       "Refusé : cette adresse e-mail a déjà un compte. Choisissez-en une autre.\n"},
      {"/users", "email=&password=x&role=member", 400, "Saisissez l’adresse e-mail du compte.\n"},
      {"/users", "email=y%40example.com&password=&role=member", 400,
       "Saisissez un mot de passe pour le compte.\n"},
      {"/users", "email=y%40example.com&password=x&role=root", 400,
       "Choisissez le rôle « Administrateur » ou « Membre ».\n"},
      {"/users", "email=y%40example.com&password=" + std::string(73, 'p') + "&role=member", 400,
       "Ce mot de passe ne peut pas être enregistré : 72 octets au plus, sans caractère nul.\n"},
      {"/users/" + zoe + "/role", "role=owner", 400,
       "Choisissez le rôle « Administrateur » ou « Membre ».\n"},
      {"/users/1/role", "role=member", 409,
       "Refusé : c’est le dernier administrateur. Donnez d’abord le rôle administrateur à un "
       "autre compte.\n"},
      {"/users/1/delete", "", 409,
       "Refusé : c’est le dernier administrateur. Donnez d’abord le rôle administrateur à un "
       "autre compte.\n"},
      {"/users/99999/delete", "", 404,
       "Ce compte n’existe plus : il a sans doute été supprimé dans un autre onglet.\n"},
      {"/users/x/role", "role=admin", 404,
       "Ce compte n’existe plus : il a sans doute été supprimé dans un autre onglet.\n"},
  };
  const std::string before = snapshot();
  for (const Refused& c : refused) {
    // Cuts the body to 60 characters to keep the trace short; shorter bodies are shown whole.
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
    const client::Response res = post(c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.text);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(roleOf("admin@example.com"), "admin");

  // From a sibling subdomain the browser sends the cookie: refused all the same.
  itest::Headers sibling = htmx;
  sibling.emplace_back("Sec-Fetch-Site", "same-site");
  // Sent with the admin's valid cookie and a role that is allowed, so the Sec-Fetch-Site header is
  // the only reason left for the 403. The same request without it succeeds just below.
  EXPECT_EQ(send(sibling, "POST", "/users/" + zoe + "/role", "role=admin", kForm).status, 403);
  EXPECT_EQ(roleOf("zoe@example.com"), "member");

  const client::Response promoted = post("/users/" + zoe + "/role", "role=admin");
  EXPECT_EQ(promoted.status, 200);
  EXPECT_EQ(roleOf("zoe@example.com"), "admin");
  EXPECT_EQ(promoted.body.find("Seul administrateur"), std::string::npos);
  // zoe is an admin by now, and can still be deleted because user 1 remains one.
  const client::Response deleted = post("/users/" + zoe + "/delete", "");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body.find("zoe@example.com"), std::string::npos);
  EXPECT_EQ(db::Count<models::User>(*db_, "email = ?", {db::Value("zoe@example.com")}).value(), 0);
}

// An admin who gives up their own rights or account is sent where they may still go.
TEST_F(Roles, AnAdminWhoStepsDownIsSentOn) {
  const std::string memberID = std::to_string(
      db::First<models::User>(*db_, "email = ?", {db::Value("member@example.com")})->ID);
  itest::Headers htmx = admin_;
  htmx.emplace_back("HX-Request", "true");
  // A second admin has to exist first, or the next request would be refused with 409 as taking
  // away the last one.
  ASSERT_EQ(send(htmx, "POST", "/users/" + memberID + "/role", "role=admin", kForm).status, 200);
  const client::Response down = send(htmx, "POST", "/users/1/role", "role=member", kForm);
  EXPECT_EQ(down.status, 200);
  // The redirect travels in a header of a 200 answer, because htmx follows HX-Redirect itself with
  // a full page load. The users page would now refuse this person, hence the dashboard.
  EXPECT_EQ(down.Header("HX-Redirect"), "/dashboard");
  // 403 and not 401: the session survives the loss of the role.
  EXPECT_EQ(send(admin_, "GET", "/users").status, 403);
  itest::Headers newAdmin = member_;
  newAdmin.emplace_back("HX-Request", "true");
  const client::Response gone = send(newAdmin, "POST", "/users/" + memberID + "/delete", "", kForm);
  EXPECT_EQ(gone.status, 409);  // the last admin now
  // Giving user 1 its role back lifts the block, so the deletion just refused goes through when
  // repeated.
  ASSERT_EQ(send(newAdmin, "POST", "/users/1/role", "role=admin", kForm).status, 200);
  const client::Response self = send(newAdmin, "POST", "/users/" + memberID + "/delete", "", kForm);
  EXPECT_EQ(self.status, 200);
  EXPECT_EQ(self.Header("HX-Redirect"), "/login");
  // 401 this time: with the account gone, its cookie no longer stands for anybody.
  EXPECT_EQ(send(member_, "GET", "/dashboard").status, 401);
}

// The API makes admins unless told "member", shows the role, changes it only when told, and
// never lets the last admin go.
TEST_F(Roles, TheUserAPIGivesShowsAndChangesRoles) {
  auto create = [&](const std::string& body) {
    return send(admin_, "POST", "/api/user/create", body, kJSON);
  };
  EXPECT_EQ(create(R"({"email":"a2@example.com","password":"p"})").status, 200);
  EXPECT_EQ(create(R"({"email":"m2@example.com","password":"p","role":"member"})").status, 200);
  const client::Response bad = create(R"({"email":"b@example.com","password":"p","role":"root"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error": "Role must be admin or member"})");
  EXPECT_EQ(roleOf("a2@example.com"), "admin");
  EXPECT_EQ(roleOf("m2@example.com"), "member");
  const std::string listed = send(admin_, "GET", "/api/user/all/").body;
  // The closing brace is part of the searched text, so the role must be the last field of the
  // object and come straight after the email.
  EXPECT_NE(listed.find(R"("email":"m2@example.com","role":"member"})"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("email":"a2@example.com","role":"admin"})"), std::string::npos);

  const std::string a2 =
      std::to_string(db::First<models::User>(*db_, "email = ?", {db::Value("a2@example.com")})->ID);
  auto update = [&](const std::string& id, const std::string& body) {
    return send(admin_, "PUT", "/api/user/update/" + id, body, kJSON);
  };
  // Allowed because user 1 is still an admin. It also sets the scene for the refusals below, which
  // need user 1 to be the only one.
  EXPECT_EQ(update(a2, R"({"email":"a2@example.com","role":"member"})").status, 200);
  EXPECT_EQ(roleOf("a2@example.com"), "member");
  EXPECT_EQ(update(a2, R"({"email":"a2@example.com"})").status, 200);  // no role: kept
  EXPECT_EQ(roleOf("a2@example.com"), "member");
  EXPECT_EQ(update(a2, R"({"email":"a2@example.com","role":"boss"})").status, 400);

  // The admin who logged in is now the only one: neither demoted nor deleted.
  const client::Response demote = update("1", R"({"email":"admin@example.com","role":"member"})");
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(demote.body, R"({"error": "The last admin must stay an admin"})");
  // Deletion keeps the same rule as demotion, since either would leave no admin at all.
  EXPECT_EQ(send(admin_, "DELETE", "/api/user/delete/1", "", kJSON).status, 409);
  EXPECT_EQ(roleOf("admin@example.com"), "admin");
  // A member made admin again can be the one who stays.
  EXPECT_EQ(update(a2, R"({"email":"a2@example.com","role":"admin"})").status, 200);
  // The very request that got 409 above is now accepted, as a2 has become an admin in the
  // meantime.
  EXPECT_EQ(update("1", R"({"email":"admin@example.com","role":"member"})").status, 200);
  EXPECT_EQ(send(admin_, "GET", "/api/user/all/").status, 403);  // a role counts at once
}

// Rows from before roles (no role stored) keep what they could do.
TEST_F(Roles, ARowWithoutARoleIsAnAdmin) {
  // Written straight to the table, because the API takes no role other than admin or member and
  // keeps the old one when none is sent.
  ASSERT_TRUE(db_->Exec("UPDATE users SET role = NULL WHERE email = ?",
                        {std::string("member@example.com")}));
  EXPECT_EQ(send(member_, "GET", "/api/user/all/").status, 200);
  const std::string listed = send(member_, "GET", "/api/user/all/").body;
  // The fixture's only member is the row just changed, so the word must not appear as a role
  // anywhere in the list.
  EXPECT_EQ(listed.find(R"("role":"member")"), std::string::npos) << listed;
}

}  // namespace
