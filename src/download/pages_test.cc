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
  dir.WriteProbeTemplates({"roroderevoer_download"}, {"settings", "roroderevoer_linkcollectors"});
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
      {"RoRoderevoLinkCollectors", RoRoderevoLinkCollectors, "</"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ExpectPageHolds(c.handler, c.contains);
  }
}

}  // namespace
}  // namespace download
