/*
 * Drives the page handlers against real template files and a real database in a temporary
 * directory, and compares whole bodies. Probe templates print the keys they receive, so one string
 * shows the template, the head file and the data together. The usual order is to enter a WorkDir,
 * write templates, open the database and only then serve, because templates are found relative to
 * the current directory. Later tests use the shipped templates, the layout wrapper and the titles
 * made from links.
 */
#include "renders/pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "download/save_paths.h"
#include "models/models.h"
#include "platform/http/recorder.h"
#include "renders/downloads.h"
#include "renders/layout.h"
#include "schema/schema.h"

namespace renders {
namespace {

namespace fs = std::filesystem;

// A working directory of its own (templates/ and a database file), entered for the test.
class WorkDir {
 public:
  // Rendering reads "./templates/", so the whole process changes directory. Two of these must not
  // be alive on different threads, and the old directory is remembered before the move.
  WorkDir() : before_(fs::current_path()) {
    // mkdtemp writes the final name over the X's in place, so the string must be modifiable.
    std::string pattern = (fs::temp_directory_path() / "pages-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    fs::create_directory(root_ / "templates");
    fs::current_path(root_);
  }
  // Leaves the directory before deleting it. The error_code overloads report failures without
  // throwing, which a destructor must not do.
  ~WorkDir() {
    std::error_code ignored;
    fs::current_path(before_, ignored);
    fs::remove_all(root_, ignored);
  }
  // A copy would delete the same directory a second time.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Overwrites an existing file. The page cache's key is the relative path, equal in every
  // WorkDir, so it is the file's inode, size and modification time that tell a new text from a
  // kept page.
  void Write(const std::string& file, const std::string& text) const {
    std::ofstream(root_ / "templates" / file, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path before_;
  fs::path root_;
};

// Throws where a test would use ASSERT, because gtest's ASSERT macros return without a value and
// so need a void function. Migrating creates the tables the handlers read.
std::unique_ptr<db::Db> openDB(const WorkDir& dir) {
  auto opened = db::Open(dir.Path("varnetto_db.db"));
  if (!opened) throw std::runtime_error(opened.error().message);
  auto migrated = db::Migrate(**opened, schema::Tables());
  if (!migrated) throw std::runtime_error(migrated.error().message);
  return std::move(*opened);
}

// Calls the handler directly, without a server or routes, and hands back the body, with the status
// in the out parameter.
std::string serve(const http::Handler& handler, int& status) {
  http::ResponseRecorder w;
  http::Request r;
  r.method = "POST";  // ignored like everything else of the request
  r.body = "{\"x\": 1}";
  handler(w, r);
  status = w.Status();
  return w.body;
}

// Each file names itself and prints the keys it was given, so the answer shows which template
// ran, whether the head file came with it, and with what data.
void writeProbeTemplates(const WorkDir& dir) {
  dir.Write("head.pages.tmpl", "{{$head}}<!DOCTYPE html>{{/head}}");
  // The inverted section prints "no-paths" both for an absent key and for an empty list. With no
  // data the rest shrinks to its two bars, so login gives "login:no-paths||".
  const char* keys =
      "{{#paths}}[{{ID}}|{{Path}}|{{PathName}}]{{/paths}}{{^paths}}no-paths{{/paths}}"
      "|{{Title}}|{{#Options}}<{{.}}>{{/Options}}";
  // These include the head partial, so they render only when the head file is loaded with them.
  for (const std::string name : {"login", "dashboard", "roroderevoer_download"}) {
    dir.Write(name + ".pages.tmpl", "{{> head}}" + name + ":" + keys);
  }
  for (const std::string name : {"settings", "library", "roroderevoer_linkcollectors"}) {
    dir.Write(name + ".pages.tmpl", name + ":" + keys);
  }
}

TEST(Pages, EachHandlerRendersItsTemplateWithItsData) {
  WorkDir dir;
  writeProbeTemplates(dir);
  auto db = openDB(dir);
  struct Case {
    const char* what;
    http::Handler handler;
    std::string body;
  };
  // The tables are empty here, so the dashboard's list prints the same "no-paths" as a handler
  // that passes no list at all.
  const Case cases[] = {
      {"Login", Login, "<!DOCTYPE html>login:no-paths||"},
      {"Dashboard", Dashboard(*db), "<!DOCTYPE html>dashboard:no-paths||"},
      {"Settings", Settings(*db), "settings:no-paths|Settings Page|<Option 1><Option 2><Option 3>"},
      {"Library", Library, "library:no-paths||"},
      // Rendered as a fragment: the page's head partial is undefined there.
      {"RoRoderevo", RoRoderevo,
       "template: roroderevoer_download.pages.tmpl: no such template \"head\"\n"},
      {"RoRoderevoLinkCollectors", RoRoderevoLinkCollectors,
       "roroderevoer_linkcollectors:no-paths||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    EXPECT_EQ(serve(c.handler, status), c.body);
  }
  // A page that failed to load is not put in the cache, so the next request reads this new text.
  // It needs no head, and without "jobs" its section prints nothing.
  dir.Write("roroderevoer_download.pages.tmpl", "fragment:{{#jobs}}x{{/jobs}}");
  int status = 0;
  EXPECT_EQ(serve(RoRoderevo, status), "fragment:");
  EXPECT_EQ(status, 200);
}

TEST(Pages, DashboardListsSavePathsEscaped) {
  WorkDir dir;
  writeProbeTemplates(dir);
  auto db = openDB(dir);
  // ID 0 leaves the numbering to the database; the rows are expected back as 1 and 2.
  for (models::PathDownload p : {models::PathDownload{0, "upload/Film", "Film"},
                                 models::PathDownload{0, "upload/x", "<script>x</script>"}}) {
    ASSERT_TRUE(db::Create(*db, p));
  }
  int status = 0;
  // The probe prints names in double braces, which escape: "<script>" must arrive as
  // "&lt;script&gt;".
  EXPECT_EQ(serve(Dashboard(*db), status),
            "<!DOCTYPE html>dashboard:[1|upload/Film|Film][2|upload/x|"
            "&lt;script&gt;x&lt;/script&gt;]||");
  EXPECT_EQ(status, 200);
}

// The dashboard keeps its rows and their template data between requests: a path written,
// changed or removed in between shows at the very next one.
TEST(Pages, DashboardShowsEachWriteAtTheNextRequest) {
  WorkDir dir;
  writeProbeTemplates(dir);
  auto db = openDB(dir);
  // One handler serves all the requests below; a new one for each would have no earlier answer to
  // get wrong.
  const http::Handler dashboard = Dashboard(*db);
  int status = 0;
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
  models::PathDownload film{0, "upload/Film", "Film"};
  ASSERT_TRUE(db::Create(*db, film));
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Film]||");
  // The row is the first of a fresh table, so its ID is 1. Save must change that row: a second row
  // would show in the next body.
  film.ID = 1;
  film.PathName = "Films";
  ASSERT_TRUE(db::Save(*db, film));
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Films]||");
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Films]||");
  ASSERT_TRUE(db::Delete(*db, film));
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
}

// Tried on an event loop, the dashboard answers from its kept rows alone: before the first read
// and after any commit it hands over, and the handler thread's read keeps the rows for the loop.
TEST(Pages, OnTheLoopTheDashboardAnswersFromItsKeptRowsOnly) {
  WorkDir dir;
  writeProbeTemplates(dir);
  auto db = openDB(dir);
  const http::Handler dashboard = Dashboard(*db);
  // Plays a request on the event loop and turns the outcome into one string, so that handing over
  // and answering compare alike.
  const auto tried = [&dashboard]() {
    http::ResponseRecorder w;
    w.onLoop = true;
    http::Request r;
    dashboard(w, r);
    return w.handedOver ? std::string("handed over") : w.body;
  };
  int status = 0;
  EXPECT_EQ(tried(), "handed over");
  // serve leaves onLoop unset, so this call may read and parse the template files and keep the
  // page for the next try.
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
  EXPECT_EQ(tried(), "<!DOCTYPE html>dashboard:no-paths||");
  models::PathDownload film{0, "upload/Film", "Film"};
  ASSERT_TRUE(db::Create(*db, film));
  EXPECT_EQ(tried(), "handed over");
  EXPECT_EQ(serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Film]||");
  EXPECT_EQ(tried(), "<!DOCTYPE html>dashboard:[1|upload/Film|Film]||");
}

// The settings fragment brings the save-path rows as the save-path API writes them; when they
// cannot be read it is still shown, and asks the API for them itself.
TEST(Pages, SettingsBringsTheSavePathRows) {
  WorkDir dir;
  // The two sections tell an empty list from an unread one: "rows:" with nothing after it against
  // "asks". Triple braces take the rows as finished HTML.
  dir.Write("settings.pages.tmpl",
            "{{#pathsListed}}rows:{{{savePaths}}}{{/pathsListed}}"
            "{{^pathsListed}}asks{{/pathsListed}}");
  auto db = openDB(dir);
  const models::PathDownload film{1, "upload/Film", "Film"};
  const models::PathDownload odd{2, "upload/x", "<b>x</b>"};
  int status = 0;
  EXPECT_EQ(serve(Settings(*db), status), "rows:");
  for (models::PathDownload p : {film, odd}) ASSERT_TRUE(db::Create(*db, p));
  // The expected rows come from SavePathRow itself, so a change of the row's markup does not break
  // this test, while a different variant or order does.
  EXPECT_EQ(serve(Settings(*db), status),
            "rows:" + download::SavePathRow(film, download::RowVariant::List) +
                download::SavePathRow(odd, download::RowVariant::List));
  EXPECT_EQ(status, 200);
  // Without its table the read fails, yet the fragment is expected with status 200.
  ASSERT_TRUE(db->Exec("DROP TABLE path_downloads"));
  EXPECT_EQ(serve(Settings(*db), status), "asks");
  EXPECT_EQ(status, 200);
}

TEST(Pages, DashboardDatabaseFailure) {
  WorkDir dir;
  writeProbeTemplates(dir);
  auto db = openDB(dir);
  // The database stays open; dropping the table makes just the query fail.
  ASSERT_TRUE(db->Exec("DROP TABLE path_downloads"));
  http::ResponseRecorder w;
  http::Request r;
  Dashboard (*db)(w, r);
  EXPECT_EQ(w.Status(), 500);
  // TextError adds the line feed and labels the body as plain text, though it looks like JSON.
  EXPECT_EQ(w.body, "{\"error\": \"Failed to retrieve paths\"}\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
}

// The project's own templates render through the handlers without an error answer.
TEST(Pages, ShippedTemplatesRender) {
  // Three steps up from this source file lead through renders and src to the project's root. The
  // path must be absolute, because WorkDir changes the current directory before the files are
  // listed.
  const fs::path shipped =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "templates";
  ASSERT_TRUE(fs::exists(shipped / "head.pages.tmpl")) << shipped;
  WorkDir dir;
  for (const auto& entry : fs::directory_iterator(shipped)) {
    // The target path is relative and so lands in the WorkDir's own templates directory.
    if (entry.is_regular_file())
      fs::copy_file(entry.path(), fs::path("templates") / entry.path().filename());
  }
  auto db = openDB(dir);
  // The name holds "&", "<" and ">", so the dashboard row below also checks that the shipped
  // template escapes it.
  models::PathDownload p{0, "upload/Film", "Film & <Co>"};
  ASSERT_TRUE(db::Create(*db, p));
  struct Case {
    const char* what;
    http::Handler handler;
    std::string contains;
  };
  // Looks for short marks rather than whole pages, so the templates can be edited freely; "</"
  // merely asks for some closing tag.
  const Case cases[] = {
      {"Login", Login, "hx-post=\"/api/login\""},
      {"Dashboard", Dashboard(*db), "Film &amp; &lt;Co&gt;"},
      {"Library", Library, "</"},
      {"RoRoderevoLinkCollectors", RoRoderevoLinkCollectors, "</"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const std::string body = serve(c.handler, status);
    // A template error is the body of the answer, so printing it names the file at fault.
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find(c.contains), std::string::npos) << body;
  }
}

// A fragment opened by a browser navigation comes inside the layout; htmx, API clients and
// failures get the fragment's own answer.
TEST(Layout, NavigationsGetTheFragmentInsideTheLayout) {
  WorkDir dir;
  dir.Write("head.pages.tmpl", "{{$head}}<!DOCTYPE html>{{/head}}");
  dir.Write("layout.pages.tmpl", "{{> head}}[{{section}}|{{title}}|{{heading}}]{{{content}}}");
  dir.Write("library.pages.tmpl", "<p>a & b</p>");
  // Library ignores its request, so differences between the rows below come from the wrapper
  // alone.
  const http::Handler wrapped = InLayout({"library", "Bibliothèque", "Films"}, Library);
  // With an error status the text must come back bare, without the layout's brackets.
  const http::Handler failing =
      InLayout({"x", "X", ""},
               [](http::ResponseWriter& w, http::Request&) { http::TextError(w, 500, "broken"); });
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    std::string what, method, accept;
    bool htmx;
    const http::Handler* handler;
    int status;
    std::string body;
  };
  // The first two rows differ only in HX-Request, and the first and fourth only in the method:
  // either one is enough to get the bare fragment.
  const Case cases[] = {
      {"navigation", "GET", html, false, &wrapped, 200,
       "<!DOCTYPE html>[library|Bibliothèque|Films]<p>a & b</p>"},
      {"htmx", "GET", html, true, &wrapped, 200, "<p>a & b</p>"},
      {"API client", "GET", "*/*", false, &wrapped, 200, "<p>a & b</p>"},
      {"post", "POST", html, false, &wrapped, 200, "<p>a & b</p>"},
      {"failure passes through", "GET", html, false, &failing, 500, "broken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::ResponseRecorder w;
    http::Request r;
    r.method = c.method;
    r.headers.Set("Accept", c.accept);
    // Left unset otherwise, as a browser's own navigation does not send it.
    if (c.htmx) r.headers.Set("HX-Request", "true");
    (*c.handler)(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

// The table fixes what a job is called when all that is known is its link.
TEST(Downloads, JobTitleIsTheLinksLastPathSegment) {
  struct Case {
    std::string_view link, title;
  };
  // Expected steps for the second row: query and fragment go, "Big%20Buck%20Bunny.mkv" remains and
  // decodes to spaces. A trailing slash is passed over, and a link without a path gives its host.
  // A broken escape such as "%ZZ" stays as written, and so does "%0A", which would put a line
  // break in the title. Text without "://" comes back whole.
  const Case cases[] = {
      {"https://host.example/films/big-buck-bunny.mkv", "big-buck-bunny.mkv"},
      {"https://h/a/Big%20Buck%20Bunny.mkv?token=x#t=1", "Big Buck Bunny.mkv"},
      {"https://h/dir/", "dir"},
      {"https://host.example", "host.example"},
      {"https://host.example/", "host.example"},
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc"},
      {"https://h/a/%ZZ.mkv", "%ZZ.mkv"},
      {"https://h/a/line%0Abreak", "line%0Abreak"},
      {"https://", ""},
      {"plain words", "plain words"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(JobTitle(c.link), c.title);
  }
}

}  // namespace
}  // namespace renders
