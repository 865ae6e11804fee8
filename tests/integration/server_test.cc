// The web spine seen from outside: start-up, dispatch rules, assets, pages and create-user.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "db/db.h"
#include "models/models.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because an ofstream does not make missing directories. An
// existing file is truncated, which is how a test replaces a template. The stream is a temporary,
// so the text is flushed and closed before the function returns and the next request can read it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StartUp, MigratesAndCreatesTheDatabasePrivately) {
  itest::Server srv;
  EXPECT_NE(srv.Stdout().find("Auto migration completed\n"), std::string::npos);
  const auto perms = fs::status(srv.Dir() / "varnetto_db.db").permissions();
  // Masking with perms::all drops the setuid, setgid and sticky bits; the rest must be exactly
  // 0600, so one read bit for group or others fails the test.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StartUp, SecondInstanceOnTheSamePortExitsWithATimeStampedError) {
  itest::Server first;
  itest::Options options;
  // With start off, the constructor launches nothing, and Run below can wait for the process to
  // end and collect its exit code.
  options.start = false;
  // The port comes from the first instance, which stays alive to the end of the test and so keeps
  // it occupied.
  options.env = {{"VARNETTO_LISTEN", "127.0.0.1:" + std::to_string(first.Port())}};
  itest::Server second(options);
  const itest::RunResult run = second.Run({});
  EXPECT_EQ(run.exitCode, 1);
  // The message is expected even in the failing run: migration comes before the attempt to listen.
  EXPECT_NE(run.out.find("Auto migration completed"), std::string::npos);
  // Checks only the shape of the stamp, such as "2024/01/31 08:15:00 " followed by at least one
  // character of message.
  const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");
  EXPECT_TRUE(std::regex_search(run.err, stamped)) << run.err;
}

TEST(StartUp, WarnsWhenNoSecretKeyIsSet) {
  itest::Options options;
  options.env = {{"VARNETTO_SECRET_KEY", ""}};
  itest::Server srv(options);
  EXPECT_NE(srv.Stderr().find("VARNETTO_SECRET_KEY"), std::string::npos);
  // A missing key is worth a warning but must not keep the server from answering.
  EXPECT_EQ(srv.Get("/login").status, 200);
}

TEST(Dispatch, AnswersByTheRouteTable) {
  itest::Server srv;
  const itest::Headers authed = srv.Authed();
  struct Case {
    std::string method, target;
    bool withCookie;
    long status;
    std::string location;  // expected Location, "" for none
    std::string body;      // expected exact body, "*" for any
  };
  const std::string notFound = "404 page not found\n";
  // The rows pin the order of the checks. An unknown path or wrong method is 404 with or without a
  // cookie, so the lookup precedes the guard, and 401 appears only for a route that exists. Path
  // cleaning comes earlier still: "//dashboard" without a cookie gets 301, not 401, and the query
  // survives the redirect. Case and a trailing slash both count, so "/Dashboard" and "/dashboard/"
  // match nothing.
  const Case cases[] = {
      {"GET", "/", false, 302, "/login", "*"},
      {"GET", "/api/login", false, 404, "", notFound},
      {"GET", "/api/login", true, 404, "", notFound},
      {"GET", "/api/download/add", true, 404, "", notFound},
      {"POST", "/api/user/5", true, 404, "", notFound},
      {"GET", "/no/such/page", false, 404, "", notFound},
      {"DELETE", "/dashboard/", false, 404, "", notFound},
      {"GET", "/dashboard/", true, 404, "", notFound},
      {"GET", "/Dashboard", true, 404, "", notFound},
      {"GET", "/api/pathDownload/all", true, 404, "", notFound},
      {"GET", "/templates/assets", true, 404, "", notFound},
      {"GET", "//dashboard", false, 301, "/dashboard", ""},
      {"GET", "/x/../dashboard?tab=1", false, 301, "/dashboard?tab=1", ""},
      {"POST", "/./login", false, 301, "/login", ""},
      {"GET", "/dashboard", false, 401, "", "Token manquant ou invalide\n"},
      {"GET", "/dashboard", true, 200, "", "*"},
      {"POST", "/login", false, 200, "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = srv.Do(c.method, c.target, "", c.withCookie ? authed : itest::Headers{});
    EXPECT_EQ(response.status, c.status);
    // Compared for every row, so an unexpected redirect on a plain answer fails too.
    EXPECT_EQ(response.Header("Location"), c.location);
    if (c.body != "*") {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

// A person who follows a dead link lands on a page with the way back; scripts, htmx and API
// clients keep the plain answer.
TEST(Dispatch, ABrowserGetsAPageForAnUnknownAddress) {
  itest::Server srv;
  const std::string html = "text/html,application/xhtml+xml";
  struct Case {
    std::string name;
    itest::Headers headers;
    bool page;
  };
  // An Accept header naming HTML is what earns the page, and HX-Request overrides it. The cookie
  // value is no real session, which shows that the page does not depend on being logged in.
  const Case cases[] = {
      {"navigation", {{"Accept", html}}, true},
      {"navigation with a cookie", {{"Accept", html}, {"Cookie", "token=x"}}, true},
      {"htmx", {{"Accept", html}, {"HX-Request", "true"}}, false},
      {"API client", {{"Accept", "application/json"}}, false},
      {"no Accept", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The angle brackets are sent raw so that the page has to escape them when it shows the
    // address.
    const auto res = srv.Get("/no/such/<page>", c.headers);
    EXPECT_EQ(res.status, 404);
    if (!c.page) {
      EXPECT_EQ(res.body, "404 page not found\n");
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("Page introuvable"), std::string::npos);
    EXPECT_NE(res.body.find("/no/such/&lt;page&gt;"), std::string::npos);
    EXPECT_NE(res.body.find(R"(href="/dashboard")"), std::string::npos);
  }
  // A very long address is shown cut, never echoed whole.
  const auto res = srv.Get("/" + std::string(5000, 'a'), {{"Accept", html}});
  EXPECT_EQ(res.status, 404);
  // The cut falls after 200 characters: the slash and 199 letters, then the ellipsis.
  EXPECT_NE(res.body.find("/" + std::string(199, 'a') + "…"), std::string::npos);
  // A run of 200 letters would mean that at least one character past the cut was shown.
  EXPECT_EQ(res.body.find(std::string(200, 'a')), std::string::npos);
  // The page is for GET navigation; a POST with the same Accept header keeps the plain text.
  EXPECT_EQ(srv.Do("POST", "/no/such/page", "", {{"Accept", html}}).body, "404 page not found\n");
}

TEST(Dispatch, HeadOnAGetOnlyRouteIsNotFound) {
  itest::Server srv;
  const auto response = srv.Do("HEAD", "/api/user/all/", "", srv.Authed());
  // HEAD is not treated as a GET here: a route registered for GET alone does not match it, even
  // with a valid session.
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
}

TEST(Assets, ServesFilesListingsAndNothingOutsideTheFolder) {
  itest::Server srv;
  // Both files are written after the server has started, so the assets must be looked up on disk
  // at request time.
  writeFile(srv.Dir() / "templates/assets/probe/hello.txt", "hello assets");
  // Placed two levels above templates/assets, exactly where "../../secret.txt" would lead.
  writeFile(srv.Dir() / "secret.txt", "not for the web");

  const auto file = srv.Get("/templates/assets/probe/hello.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello assets");
  EXPECT_EQ(file.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(file.Header("Last-Modified").empty());

  const auto listing = srv.Get("/templates/assets/probe/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("hello.txt"), std::string::npos);

  // A folder named without its final slash is redirected, while the form with the slash gives the
  // listing.
  EXPECT_EQ(srv.Get("/templates/assets/probe").status, 301);
  EXPECT_EQ(srv.Get("/templates/assets/missing.css").status, 404);
  EXPECT_EQ(srv.Get("/templates/assets/").status, 200);

  // The same climb spelled three ways: plain, with encoded dots, and with encoded slashes. Only
  // the body is checked, since a redirect and a refusal are equally acceptable as long as the
  // secret's text does not appear.
  for (const std::string target :
       {"/templates/assets/../../secret.txt", "/templates/assets/%2e%2e/%2e%2e/secret.txt",
        "/templates/assets/..%2f..%2fsecret.txt"}) {
    SCOPED_TRACE(target);
    const auto response = srv.Get(target);
    EXPECT_EQ(response.body.find("not for the web"), std::string::npos);
  }
}

TEST(Pages, EveryPageAndFragmentIsServedAsHTML) {
  itest::Server srv;
  const itest::Headers authed = srv.Authed();
  // One logged-in request serves for every target. The list includes "/api/download/all", which
  // answers with HTML despite its prefix, and "/login", which still shows its page to someone who
  // has a session.
  for (const std::string target :
       {"/login", "/dashboard", "/settings", "/library", "/menuLibary", "/roroderevoer/downloads",
        "/roroderevoer/linkcollectors", "/roroderevoer/settings", "/roroderevoer/table-refresh",
        "/downloads", "/api/download/all"}) {
    SCOPED_TRACE(target);
    const auto response = srv.Get(target, authed);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST(Pages, MissingHeadFileIsA500NamingIt) {
  itest::Server srv;
  // Removed once the server is up, so the failure has to arise while the page is being rendered,
  // not at start-up.
  fs::remove(srv.Dir() / "templates/head.pages.tmpl");
  const auto response = srv.Get("/login");
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.body.find("head.pages.tmpl"), std::string::npos);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Pages, AnEditedTemplateTakesEffectAtTheNextRequest) {
  itest::Server srv;
  const itest::Headers authed = srv.Authed();
  writeFile(srv.Dir() / "templates/library.pages.tmpl", "<div>first version</div>");
  EXPECT_EQ(srv.Get("/library", authed).body, "<div>first version</div>");
  writeFile(srv.Dir() / "templates/library.pages.tmpl", "<div>second version</div>");
  // The second read goes through the other route, which renders the same template file. Comparing
  // the whole body also shows that nothing is wrapped around the fragment.
  EXPECT_EQ(srv.Get("/menuLibary", authed).body, "<div>second version</div>");
}

TEST(Pages, DashboardShowsMarkupInAPathNameAsText) {
  itest::Server srv;
  const itest::Headers authed = srv.Authed();
  {
    auto db = db::Open((srv.Dir() / "varnetto_db.db").string());
    ASSERT_TRUE(db);
    models::PathDownload path;
    path.Path = "/srv/films";
    path.PathName = "<script>alert(1)</script>";
    ASSERT_TRUE(db::Create(**db, path));
  }
  const auto response = srv.Get("/dashboard", authed);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body.find("<script>alert(1)</script>"), std::string::npos);
  // Needed beside the check above: a dashboard that left the row out altogether would pass that
  // one alone.
  EXPECT_NE(response.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST(CreateUser, StoresAHashAndRefusesDuplicatesAndLongPasswords) {
  itest::Options options;
  options.start = false;
  itest::Server srv(options);
  EXPECT_EQ(srv.CreateUser("ana@example.com", "s3cret", "ana", "Ana"), 0);
  EXPECT_EQ(srv.CreateUser("ana@example.com", "other"), 1);
  // bcrypt takes at most 72 bytes of a password, so 73 must be refused rather than silently cut;
  // the next line shows that exactly 72 is accepted.
  EXPECT_EQ(srv.CreateUser("long@example.com", std::string(73, 'x')), 1);
  EXPECT_EQ(srv.CreateUser("edge@example.com", std::string(72, 'x')), 0);

  auto db = db::Open((srv.Dir() / "varnetto_db.db").string());
  ASSERT_TRUE(db);
  auto users = db::FindAll<models::User>(**db);
  ASSERT_TRUE(users);
  // Only ana and edge remain: the duplicate and the overlong password left no row behind.
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Username, "ana");
  // rfind with position 0 is a starts-with test; the prefix marks a bcrypt hash of cost 10.
  EXPECT_EQ((*users)[0].Password.rfind("$2a$10$", 0), 0u);
  // Runs after the users were fetched, so this extra account does not disturb the count. Its
  // password must appear in neither output stream.
  const auto run = srv.Run({"create-user", "--email", "x@example.com", "--password", "hunter22"});
  EXPECT_EQ(run.out.find("hunter22"), std::string::npos);
  EXPECT_EQ(run.err.find("hunter22"), std::string::npos);
}

TEST(CreateUser, RefusesEmptyCredentialsAndReadsThePasswordFromStandardInput) {
  itest::Options options;
  options.start = false;
  itest::Server srv(options);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string loginPassword;  // the password that then logs in; "" when nothing is stored
  };
  // The password is the first line of standard input when the option is absent or "-", without its
  // "\n" or "\r\n"; later lines are ignored. An empty value exits with 1, whereas leaving out the
  // e-mail option is a usage mistake and exits with 2.
  const Case cases[] = {
      {"empty e-mail", {"--email", "", "--password", "pw"}, "", 1, ""},
      {"empty password", {"--email", "a@example.com", "--password", ""}, "", 1, ""},
      {"no password and nothing on standard input", {"--email", "b@example.com"}, "", 1, ""},
      {"empty line on standard input",
       {"--email", "c@example.com", "--password", "-"},
       "\n",
       1,
       ""},
      {"no e-mail at all", {"--password", "pw"}, "", 2, ""},
      {"password from standard input",
       {"--email", "d@example.com"},
       "stdin secret\n",
       0,
       "stdin secret"},
      {"\"-\" reads standard input",
       {"--email", "e@example.com", "--password", "-"},
       "dash secret\r\nignored\n",
       0,
       "dash secret"},
      {"last line without a line end", {"--email", "f@example.com"}, "no newline", 0, "no newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"create-user"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const itest::RunResult run = srv.Run(args, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Only the empty-value refusals carry this message; exit code 2 is a different error.
    if (c.exitCode == 1) {
      EXPECT_NE(run.err.find("must not be empty"), std::string::npos) << run.err;
    }
  }
  auto db = db::Open((srv.Dir() / "varnetto_db.db").string());
  ASSERT_TRUE(db);
  auto users = db::FindAll<models::User>(**db);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);  // only the three that had both
  // The server starts only now, on the database that the create-user runs filled.
  srv.Start();
  for (const Case& c : cases) {
    if (c.loginPassword.empty()) continue;
    SCOPED_TRACE(c.name);
    // Index 1 is the e-mail because every row with a loginPassword puts "--email" first; the row
    // that starts with "--password" was skipped above.
    const std::string email = c.args[1];
    // The values are pasted into the JSON without escaping, so passwords in the table must hold no
    // quotes or backslashes.
    const auto res = srv.Post(
        "/api/login", R"({"email":")" + email + R"(","password":")" + c.loginPassword + R"("})",
        "application/json");
    // Logging in proves that exactly the trimmed line was hashed: a stray "\r" kept from "dash
    // secret\r\n" would make this fail.
    EXPECT_EQ(res.status, 200) << email;
  }
}

}  // namespace
