#include "route/home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "debridlink/account_store.h"
#include "download/download_jobs.h"
#include "models/models.h"
#include "platform/http/recorder.h"
#include "renders/render.h"
#include "schema/schema.h"
#include "tests/support/page_dir.h"
#include "tests/support/temp_db.h"

namespace route {
namespace {

namespace fs = std::filesystem;
using testsupport::PageDir;
using testsupport::Serve;
using testsupport::TempDB;

void writeProbeTemplates(const PageDir& dir) { dir.WriteProbeTemplates({"dashboard"}, {}); }

// A catalog over `db` that never reaches TMDB: the home only reads the films it holds.
std::unique_ptr<library::Catalog> catalogOver(db::Db& db) {
  return std::make_unique<library::Catalog>(db, library::TMDBClient(library::TMDBOptions{}),
                                            library::PosterStore(fs::current_path() / "posters"));
}

TEST(Pages, DashboardListsSavePathsEscaped) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(schema::Tables());
  const auto catalog = catalogOver(*db);
  for (models::PathDownload p : {models::PathDownload{0, "upload/Film", "Film"},
                                 models::PathDownload{0, "upload/x", "<script>x</script>"}}) {
    ASSERT_TRUE(db::Create(*db, p));
  }
  int status = 0;
  EXPECT_EQ(Serve(Dashboard(*db, *catalog), status),
            "<!DOCTYPE html>dashboard:[1|upload/Film|Film][2|upload/x|"
            "&lt;script&gt;x&lt;/script&gt;]||");
  EXPECT_EQ(status, 200);
}

// The dashboard keeps its rows and their template data between requests: a path written,
// changed or removed in between shows at the very next one.
TEST(Pages, DashboardShowsEachWriteAtTheNextRequest) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(schema::Tables());
  const auto catalog = catalogOver(*db);
  const http::Handler dashboard = Dashboard(*db, *catalog);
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
  TempDB db(schema::Tables());
  const auto catalog = catalogOver(*db);
  const http::Handler dashboard = Dashboard(*db, *catalog);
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

TEST(Pages, DashboardDatabaseFailure) {
  PageDir dir;
  writeProbeTemplates(dir);
  TempDB db(schema::Tables());
  const auto catalog = catalogOver(*db);
  ASSERT_TRUE(db->Exec("DROP TABLE path_downloads"));
  http::ResponseRecorder w;
  http::Request r;
  Dashboard(*db, *catalog)(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, "{\"error\": \"Failed to retrieve paths\"}\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
}

// The shipped home says what is happening: the films added last, the accounts, and in its live
// part the downloads not yet finished and each save path's disk, a missing folder said so.
TEST(Pages, TheHomeShowsWhatIsHappening) {
  PageDir dir;
  dir.CopyShippedTemplates();
  TempDB db(schema::Tables());
  const auto catalog = catalogOver(*db);
  int status = 0;
  // A member is told who can link an account; an admin gets the link.
  const std::string forMember = Serve(Dashboard(*db, *catalog), status);
  EXPECT_NE(forMember.find("Demandez à un administrateur de lier un compte"), std::string::npos);
  EXPECT_EQ(forMember.find("href=\"/roroderevoer/settings\""), std::string::npos);
  const renders::ForViewer admin(renders::Map({{"viewerIsAdmin", renders::Data(true)}}));
  const std::string empty = Serve(Dashboard(*db, *catalog), status);
  EXPECT_NE(empty.find("Aucun film pour l’instant"), std::string::npos) << empty;
  EXPECT_NE(empty.find("Lier un compte Debrid-Link"), std::string::npos);

  models::MetadataItem film;
  film.MetadataType = 1;
  film.Title = "Amélie & <co>";
  ASSERT_TRUE(db::Create(*db, film));
  debridlink::DebridAccount account;
  account.Username = "lou";
  account.IsActive = true;
  ASSERT_TRUE(debridlink::AccountStore(*db).Add(account));
  fs::create_directory("upload");
  models::PathDownload here{0, (fs::current_path() / "upload").string(), "Films & <co>"};
  models::PathDownload gone{0, (fs::current_path() / "gone").string(), "Ancien disque"};
  ASSERT_TRUE(db::Create(*db, here));
  ASSERT_TRUE(db::Create(*db, gone));
  const std::string home = Serve(Dashboard(*db, *catalog), status);
  EXPECT_NE(home.find("/films/" + std::to_string(film.ID) + "/poster"), std::string::npos);
  EXPECT_NE(home.find("Amélie &amp; &lt;co&gt;"), std::string::npos);
  EXPECT_NE(home.find("lou"), std::string::npos);
  EXPECT_EQ(home.find("Aucun compte actif"), std::string::npos);

  download::JobTable jobs;
  jobs.AddJob("https://host.example/film.mkv", here.ID, *db);
  const std::string live = Serve(DashboardActivity(*db, jobs, *catalog), status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(live.find("https://host.example/film.mkv"), std::string::npos) << live;
  EXPECT_NE(live.find("pas encore démarré"), std::string::npos);
  EXPECT_NE(live.find("Films &amp; &lt;co&gt;"), std::string::npos);
  EXPECT_NE(live.find("libres sur"), std::string::npos);
  EXPECT_NE(live.find("dossier introuvable sur le disque"), std::string::npos);
  EXPECT_EQ(live.find("hx-trigger=\"every"), std::string::npos);  // nothing runs: no polling
}

}  // namespace
}  // namespace route
