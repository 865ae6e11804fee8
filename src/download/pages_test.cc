#include "download/pages.h"

#include <gtest/gtest.h>

#include <string>

#include "download/save_paths.h"
#include "models/models.h"
#include "platform/http/recorder.h"
#include "tests/support/page_dir.h"
#include "tests/support/temp_db.h"

namespace download {
namespace {

using testsupport::PageDir;
using testsupport::Serve;
using testsupport::TempDB;

// The probe templates of the pages of this unit.
void writeProbeTemplates(const PageDir& dir) {
  dir.WriteProbeTemplates({"dashboard", "roroderevoer_download"},
                          {"settings", "roroderevoer_linkcollectors"});
}

TEST(Pages, EachHandlerRendersItsTemplateWithItsData) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(db::SchemasOf<models::PathDownload>());
  struct Case {
    const char* what;
    http::Handler handler;
    std::string body;
  };
  const Case cases[] = {
      {"Dashboard", Dashboard(*db), "<!DOCTYPE html>dashboard:no-paths||"},
      {"Settings", Settings(*db), "settings:no-paths|Settings Page|<Option 1><Option 2><Option 3>"},
      // Rendered as a fragment: the page's head partial is undefined there.
      {"RoRoderevo", RoRoderevo,
       "template: roroderevoer_download.pages.tmpl: no such template \"head\"\n"},
      {"RoRoderevoLinkCollectors", RoRoderevoLinkCollectors,
       "roroderevoer_linkcollectors:no-paths||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    EXPECT_EQ(Serve(c.handler, status), c.body);
  }
  dir.Write("roroderevoer_download.pages.tmpl", "fragment:{{#jobs}}x{{/jobs}}");
  int status = 0;
  EXPECT_EQ(Serve(RoRoderevo, status), "fragment:");
  EXPECT_EQ(status, 200);
}

TEST(Pages, DashboardListsSavePathsEscaped) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(db::SchemasOf<models::PathDownload>());
  for (models::PathDownload p : {models::PathDownload{0, "upload/Film", "Film"},
                                 models::PathDownload{0, "upload/x", "<script>x</script>"}}) {
    ASSERT_TRUE(db::Create(*db, p));
  }
  int status = 0;
  EXPECT_EQ(Serve(Dashboard(*db), status),
            "<!DOCTYPE html>dashboard:[1|upload/Film|Film][2|upload/x|"
            "&lt;script&gt;x&lt;/script&gt;]||");
  EXPECT_EQ(status, 200);
}

// The dashboard keeps its rows and their template data between requests: a path written,
// changed or removed in between shows at the very next one.
TEST(Pages, DashboardShowsEachWriteAtTheNextRequest) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(db::SchemasOf<models::PathDownload>());
  const http::Handler dashboard = Dashboard(*db);
  int status = 0;
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
  models::PathDownload film{0, "upload/Film", "Film"};
  ASSERT_TRUE(db::Create(*db, film));
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Film]||");
  film.ID = 1;
  film.PathName = "Films";
  ASSERT_TRUE(db::Save(*db, film));
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Films]||");
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Films]||");
  ASSERT_TRUE(db::Delete(*db, film));
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
}

// Tried on an event loop, the dashboard answers from its kept rows alone: before the first read
// and after any commit it hands over, and the handler thread's read keeps the rows for the loop.
TEST(Pages, OnTheLoopTheDashboardAnswersFromItsKeptRowsOnly) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(db::SchemasOf<models::PathDownload>());
  const http::Handler dashboard = Dashboard(*db);
  const auto tried = [&dashboard]() {
    http::ResponseRecorder w;
    w.onLoop = true;
    http::Request r;
    dashboard(w, r);
    return w.handedOver ? std::string("handed over") : w.body;
  };
  int status = 0;
  EXPECT_EQ(tried(), "handed over");
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:no-paths||");
  EXPECT_EQ(tried(), "<!DOCTYPE html>dashboard:no-paths||");
  models::PathDownload film{0, "upload/Film", "Film"};
  ASSERT_TRUE(db::Create(*db, film));
  EXPECT_EQ(tried(), "handed over");
  EXPECT_EQ(Serve(dashboard, status), "<!DOCTYPE html>dashboard:[1|upload/Film|Film]||");
  EXPECT_EQ(tried(), "<!DOCTYPE html>dashboard:[1|upload/Film|Film]||");
}

// The settings fragment brings the save-path rows as the save-path API writes them; when they
// cannot be read it is still shown, and asks the API for them itself.
TEST(Pages, SettingsBringsTheSavePathRows) {
  PageDir dir;
  dir.Write("settings.pages.tmpl",
            "{{#pathsListed}}rows:{{{savePaths}}}{{/pathsListed}}"
            "{{^pathsListed}}asks{{/pathsListed}}");
  TempDB db(db::SchemasOf<models::PathDownload>());
  const models::PathDownload film{1, "upload/Film", "Film"};
  const models::PathDownload odd{2, "upload/x", "<b>x</b>"};
  int status = 0;
  EXPECT_EQ(Serve(Settings(*db), status), "rows:");
  for (models::PathDownload p : {film, odd}) ASSERT_TRUE(db::Create(*db, p));
  EXPECT_EQ(Serve(Settings(*db), status),
            "rows:" + SavePathRow(film, RowVariant::List) + SavePathRow(odd, RowVariant::List));
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(db->Exec("DROP TABLE path_downloads"));
  EXPECT_EQ(Serve(Settings(*db), status), "asks");
  EXPECT_EQ(status, 200);
}

TEST(Pages, DashboardDatabaseFailure) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(db::SchemasOf<models::PathDownload>());
  ASSERT_TRUE(db->Exec("DROP TABLE path_downloads"));
  http::ResponseRecorder w;
  http::Request r;
  Dashboard (*db)(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, "{\"error\": \"Failed to retrieve paths\"}\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
}

// The project's own templates render through the handlers without an error answer.
TEST(Pages, ShippedTemplatesRender) {
  PageDir dir;
  dir.CopyShippedTemplates();
  TempDB db(db::SchemasOf<models::PathDownload>());
  models::PathDownload p{0, "upload/Film", "Film & <Co>"};
  ASSERT_TRUE(db::Create(*db, p));
  struct Case {
    const char* what;
    http::Handler handler;
    std::string contains;
  };
  const Case cases[] = {
      {"Dashboard", Dashboard(*db), "Film &amp; &lt;Co&gt;"},
      {"RoRoderevoLinkCollectors", RoRoderevoLinkCollectors, "</"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ExpectPageHolds(c.handler, c.contains);
  }
}

}  // namespace
}  // namespace download
