// The media library seen from outside: the default folders made at start, and the folder scan
// behind the access guard, against a fake of the movie search service.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "models/models.h"
#include "schema/schema.h"
#include "tests/fakes/fake_tmdb.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;

// Parent folders are made as needed, so a test can name a nested path straight away. Without
// `text` the file is zero bytes long; binary mode keeps the size equal to the text's length, which
// the scan test checks later.
void writeFile(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The server's database, opened beside the running process.
std::unique_ptr<db::Db> openDB(const itest::Server& srv) {
  auto opened = db::Open((srv.Dir() / "varnetto_db.db").string());
  // A failed check here is recorded without ending the test, and the message after it is evaluated
  // only on failure, so error() is not asked of a result that holds a database.
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? std::move(*opened) : nullptr;
}

// Opens a fresh connection on each call, so the rows are those committed up to that moment. A
// failed query is recorded and gives an empty list. Tests compare the result in order.
std::vector<models::PathDownload> savePaths(const itest::Server& srv) {
  auto db = openDB(srv);
  auto rows = db::FindAll<models::PathDownload>(*db, "id");
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : std::vector<models::PathDownload>{};
}

// Returns the lines of `text` that begin with `prefix`, in their order and with duplicates kept,
// so a test can compare exact output and ignore unrelated log lines.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only lines ended by a newline count: "a\nDossier x\nDoss" with the prefix "Dossier" gives just
  // "Dossier x". A last line the server is still writing is therefore left out.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

using Folders = std::vector<std::pair<std::string, std::string>>;  // path, name

// Drops the ids and keeps row order and duplicates, so expected lists can be written as plain path
// and name pairs.
Folders foldersOf(const std::vector<models::PathDownload>& rows) {
  Folders out;
  for (const auto& r : rows) out.emplace_back(r.Path, r.PathName);
  return out;
}

// The order matters: it is the order in which the server registers the folders, and the tests
// compare rows against this list position by position.
const Folders kDefaults = {
    {"upload/Film", "Film"}, {"upload/Série", "Série"}, {"upload/Manga", "Manga"}};

TEST(DefaultFolders, FirstStartMakesAndRegistersThemAndLaterStartsDoNot) {
  itest::Server srv;
  for (const auto& [path, name] : kDefaults) {
    EXPECT_TRUE(fs::is_directory(srv.Dir() / path)) << path;
    // Masks out the single write bit for others; the remaining permission bits are not checked,
    // since they may vary with the umask.
    EXPECT_EQ(fs::status(srv.Dir() / path).permissions() & fs::perms::others_write,
              fs::perms::none);
  }
  EXPECT_EQ(linesWith(srv.Stdout(), "Dossier"),
            (std::vector<std::string>{"Dossier créé : upload/Film", "Dossier créé : upload/Série",
                                      "Dossier créé : upload/Manga"}));
  EXPECT_EQ(foldersOf(savePaths(srv)), kDefaults);

  // A folder removed by hand is made again and registered beside its old row.
  srv.Stop();
  // fs::remove deletes a directory only when it is empty, which this one is, as nothing has been
  // put in it.
  fs::remove(srv.Dir() / "upload/Manga");
  // Stdout returns everything written so far, the first start included. Remembering its length
  // lets the check below look at the second start alone.
  const std::size_t before = srv.Stdout().size();
  srv.Start();
  EXPECT_EQ(linesWith(srv.Stdout().substr(before), "Dossier"),
            (std::vector<std::string>{"Dossier déjà existant : upload/Film",
                                      "Dossier déjà existant : upload/Série",
                                      "Dossier créé : upload/Manga"}));
  // The old Manga row outlives its folder, so the table ends with four rows: Film, Série, Manga
  // and Manga again.
  Folders want = kDefaults;
  want.emplace_back("upload/Manga", "Manga");
  EXPECT_EQ(foldersOf(savePaths(srv)), want);
}

TEST(DefaultFolders, AnythingAtThePathCountsAsExisting) {
  // The server must not start at construction, because the obstacle has to be in place before the
  // first start makes the folders.
  itest::Options options;
  options.start = false;
  itest::Server srv(options);
  writeFile(srv.Dir() / "upload/Film", "not a folder");
  srv.Start();
  EXPECT_TRUE(fs::is_regular_file(srv.Dir() / "upload/Film"));
  EXPECT_EQ(
      linesWith(srv.Stdout(), "Dossier"),
      (std::vector<std::string>{"Dossier déjà existant : upload/Film",
                                "Dossier créé : upload/Série", "Dossier créé : upload/Manga"}));
  // A path that already exists gets no row, even on a fresh database, so the expected list skips
  // the first default and holds Série and Manga.
  EXPECT_EQ(foldersOf(savePaths(srv)), Folders(kDefaults.begin() + 1, kDefaults.end()));
}

TEST(DefaultFolders, ARefusedRowStopsTheStepButNotTheServer) {
  itest::Options options;
  options.start = false;
  itest::Server srv(options);
  {
    auto db = db::Open((srv.Dir() / "varnetto_db.db").string());
    ASSERT_TRUE(db);
    // The trigger can only be created on an existing table, so the schema is applied here, ahead
    // of the server's own start.
    ASSERT_TRUE(db::Migrate(**db, schema::Tables()));
    ASSERT_TRUE(
        (*db)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON path_downloads"
                    " BEGIN SELECT RAISE(ABORT, 'read only'); END"));
  }
  srv.Start();
  // The folder is made before its row is inserted: Film exists on disk although its row was
  // refused, and the step ends there, before Série and Manga.
  EXPECT_TRUE(fs::is_directory(srv.Dir() / "upload/Film"));
  EXPECT_FALSE(fs::exists(srv.Dir() / "upload/Série"));
  EXPECT_FALSE(fs::exists(srv.Dir() / "upload/Manga"));
  EXPECT_NE(srv.Stdout().find("{\"error\": \"Failed to create path\"}\n"), std::string::npos);
  // Not even Film is announced, since the "Dossier créé" line is printed only once the row has
  // been stored.
  EXPECT_TRUE(linesWith(srv.Stdout(), "Dossier").empty());
  EXPECT_EQ(srv.Get("/login").status, 200);
}

// Runs a real server against a fake search service, with one logged-in user. Each test gets its
// own pair, so requests, rows and files do not carry over between tests.
class ScanEndpoint : public ::testing::Test {
 protected:
  // The fake must be up first, because its addresses are handed to the server through the
  // environment at start.
  void SetUp() override {
    tmdb_.emplace();
    itest::Options options;
    options.env = {{"VARNETTO_TMDB_URL", tmdb_->URL()},
                   {"VARNETTO_TMDB_TOKEN", "tmdb.token.x"},
                   {"VARNETTO_TMDB_IMAGE_URL", tmdb_->ImageURL()}};
    srv_ = std::make_unique<itest::Server>(options);
    authed_ = srv_->Authed();
  }

  // The id of the default save path "upload/Film".
  std::string filmID() {
    for (const auto& row : savePaths(*srv_)) {
      if (row.Path == "upload/Film") return std::to_string(row.ID);
    }
    // ADD_FAILURE lets the test run on, so a placeholder id is still returned for the caller to
    // use.
    ADD_FAILURE() << "no upload/Film save path";
    return "0";
  }

  client::Response scan(const std::string& id) { return srv_->Get("/api/scan/" + id, authed_); }

  // Builds the whole expected summary; episodes and subtitles stay 0 because these tests use
  // neither. JSON objects compare by key, so the order of the fields in the answer does not
  // matter.
  static nlohmann::json summaryOf(int scanned, int imported, int skipped, int failed,
                                  int unmatched = 0) {
    return {{"episodes", 0},      {"failed", failed}, {"imported", imported},  {"scanned", scanned},
            {"skipped", skipped}, {"subtitles", 0},   {"unmatched", unmatched}};
  }

  // Members are destroyed in reverse order, so the server stops before the fake it talks to. The
  // optional also lets a test take the service away while the server runs.
  std::optional<fakes::FakeTMDB> tmdb_;
  std::unique_ptr<itest::Server> srv_;
  itest::Headers authed_;
};

TEST_F(ScanEndpoint, ScansASavePathIntoLibraryRows) {
  writeFile(srv_->Dir() / "upload/Film/The.Matrix.1999.mkv", "12345");
  writeFile(srv_->Dir() / "upload/Film/b/Alien.1979.avi");
  // The answer is keyed by the title the server derives from the file name: "The.Matrix.1999.mkv"
  // is searched as "The Matrix". Alien gets no answer of its own and ends up unmatched.
  tmdb_->SetAnswer("The Matrix",
                   fakes::TMDBAnswer::Results({fakes::MovieResult(
                       603, "Matrix", "The Matrix", "Neo.", 8.2, "1999-03-31", "/m.jpg")}));

  const client::Response r = scan(filmID());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // With exceptions turned off, a body that is not JSON parses to a discarded value and fails the
  // comparison instead of throwing. Here two files are scanned, one imported and one left
  // unmatched.
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), summaryOf(2, 1, 0, 0, 1)) << r.body;

  // The searches go out side by side; the output above keeps the walk's order.
  std::vector<fakes::TMDBRequest> requests;
  // Keeps only the searches, so that other requests to the fake, such as one for a poster, do not
  // disturb the count.
  for (const auto& req : tmdb_->Requests()) {
    if (req.path == "/3/search/movie") requests.push_back(req);
  }
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> targets = {requests[0].target, requests[1].target};
  // Concurrent searches may arrive in either order, so the targets are sorted before comparing.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/3/search/movie?query=Alien&language=fr",
                                               "/3/search/movie?query=The+Matrix&language=fr"}));
  for (const auto& req : requests) {
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer tmdb.token.x");
  }
  // The walk names a folder before its contents and sorts entries by byte value, which puts
  // "The.Matrix.1999.mkv" before "b": an upper-case T comes before a lower-case b.
  EXPECT_EQ(
      linesWith(srv_->Stdout(), "dir: "),
      (std::vector<std::string>{
          "dir: true: name: upload/Film", "dir: false: name: upload/Film/The.Matrix.1999.mkv",
          "dir: true: name: upload/Film/b", "dir: false: name: upload/Film/b/Alien.1979.avi"}));

  auto db = openDB(*srv_);
  auto parts = db::FindAll<models::MediaPart>(*db, "id");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].File, "upload/Film/The.Matrix.1999.mkv");
  EXPECT_EQ((*parts)[0].Size, 5);
  auto metas = db::FindAll<models::MetadataItem>(*db, "id");
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->size(), 2u);
  // A matched row takes the service's title and an id built from its result number, 603; the
  // unmatched row keeps the title read from the file name.
  EXPECT_EQ((*metas)[0].Title, "Matrix");
  EXPECT_EQ((*metas)[0].GUID, "tmdb://603");
  EXPECT_EQ((*metas)[1].Title, "Alien");
  EXPECT_EQ(db::Count<models::LibrarySection>(*db).value(), 1);

  // A rescan sends no lookup for what it matched before, and looks the unmatched file up again.
  const client::Response again = scan(filmID());
  // Two files scanned, none newly imported, the matched one skipped and the other unmatched once
  // more.
  EXPECT_EQ(nlohmann::json::parse(again.body, nullptr, false), summaryOf(2, 0, 1, 0, 1))
      << again.body;
  EXPECT_EQ(tmdb_->Requests().back().query, "Alien");
}

TEST_F(ScanEndpoint, AnswersWhenTheScanCannotRun) {
  struct Case {
    std::string target;
    bool withCookie;
    long status;
    std::string body;  // "*" for any
  };
  // A missing session is refused with 401, while an unknown id and one that is not a number give
  // the same 404.
  const Case cases[] = {
      {"/api/scan/1", false, 401, "*"},
      {"/api/scan/999", true, 404, "{\"error\": \"Path not found\"}\n"},
      {"/api/scan/abc", true, 404, "{\"error\": \"Path not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const client::Response r = srv_->Get(c.target, c.withCookie ? authed_ : itest::Headers{});
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
  }
  const client::Response post = srv_->Post("/api/scan/1", "", "text/plain", authed_);
  EXPECT_EQ(post.status, 404);  // the route takes GET only

  {
    // Dropping the table behind the running server makes its next save path query fail, which
    // tells a database error (500) apart from a missing row (404).
    auto db = openDB(*srv_);
    ASSERT_TRUE(db->Exec("DROP TABLE path_downloads"));
  }
  const client::Response broken = scan("1");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\": \"Failed to retrieve path\"}\n");
  EXPECT_EQ(broken.Header("Content-Type"), "text/plain; charset=utf-8");
  // None of the requests above got as far as a search.
  EXPECT_EQ(tmdb_->Count(), 0u);
}

// Scans that run at the same time (a double click, two people, two save paths naming one
// folder) import each file once: a file another scan is importing is not imported again.
TEST_F(ScanEndpoint, ScansAtTheSameTimeImportEachFileOnce) {
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(srv_->Dir() / ("upload/Film/Film numero " + std::to_string(i) + ".mkv"));
  }
  // A second save path reaches the same folder under another spelling, so the two scans do not
  // share a path string that could be compared as it stands.
  const client::Response created =
      srv_->Post("/api/pathDownload/create", R"({"path":"./upload/Film","pathName":"Bis"})",
                 "application/json", authed_);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string twinID;
  for (const auto& row : savePaths(*srv_)) {
    if (row.Path == "./upload/Film") twinID = std::to_string(row.ID);
  }
  ASSERT_FALSE(twinID.empty());

  const std::string ids[] = {filmID(), twinID};
  std::vector<std::thread> scans;
  // Sized before the first thread starts, so each thread writes its own element without a lock and
  // the vector never moves.
  std::vector<long> statuses(6, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Even threads scan the default
    // save path and odd ones its twin, three scans each.
    scans.emplace_back([&, i] { statuses[i] = scan(ids[i % 2]).status; });
  }
  for (std::thread& t : scans) t.join();
  for (const long status : statuses) EXPECT_EQ(status, 200);

  auto db = openDB(*srv_);
  auto parts = db::FindAll<models::MediaPart>(*db, "id");
  ASSERT_TRUE(parts);
  // Six scans of 20 files could have stored 120 parts; 20 means each file was imported once. The
  // single library section below shows that both save paths also share one.
  EXPECT_EQ(parts->size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(db::Count<models::MetadataItem>(*db).value(), kFiles);
  EXPECT_EQ(db::Count<models::LibrarySection>(*db).value(), 1);
}

TEST_F(ScanEndpoint, FailedLookupsLeaveTheServerServing) {
  writeFile(srv_->Dir() / "upload/Film/html.mkv");
  writeFile(srv_->Dir() / "upload/Film/ok.mkv");
  writeFile(srv_->Dir() / "upload/Film/status.mkv");
  fakes::TMDBAnswer html;
  html.body = "<html>maintenance</html>";
  html.contentType = "text/html";
  tmdb_->SetAnswer("html", html);
  html.status = 503;
  tmdb_->SetAnswer("status", html);

  const client::Response r = scan(filmID());
  EXPECT_EQ(r.status, 200);
  // The two failures are the page that is not JSON and the 503; ok.mkv gets the fake's default
  // answer and is unmatched.
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), summaryOf(3, 0, 0, 2, 1)) << r.body;
  EXPECT_NE(srv_->Stderr().find("Erreur lors du décodage de la réponse JSON: "), std::string::npos);
  EXPECT_EQ(srv_->Get("/login").status, 200);

  // With the service gone, each lookup fails to be sent; the scan still answers.
  tmdb_.reset();
  writeFile(srv_->Dir() / "upload/Film/later.mkv");
  const client::Response gone = scan(filmID());
  EXPECT_EQ(gone.status, 200);
  // Nothing was matched earlier, so nothing is skipped: the three old files and the new one are
  // all looked up, and all four lookups fail.
  EXPECT_EQ(nlohmann::json::parse(gone.body, nullptr, false), summaryOf(4, 0, 0, 4)) << gone.body;
  EXPECT_NE(srv_->Stderr().find("Erreur lors de l'appel à l'API TMDB: "), std::string::npos);
  EXPECT_TRUE(srv_->Running());
  EXPECT_EQ(srv_->Get("/login").status, 200);
}

// Refused and fruitless lookups are stored unmatched; a later scan, with the service willing,
// matches them in place.
TEST_F(ScanEndpoint, UnmatchedFilesAreLookedUpAgainAndMatchedWithoutDuplicates) {
  for (const char* name : {"Limite.mkv", "Refus.mkv", "Rien.mkv"}) {
    writeFile(srv_->Dir() / "upload/Film" / name);
  }
  fakes::TMDBAnswer slowDown;
  slowDown.status = 429;
  slowDown.headers = {{"Retry-After", "1"}};
  fakes::TMDBAnswer refused;
  refused.status = 401;
  refused.body = R"({"status_code":7,"status_message":"Invalid API key","success":false})";
  tmdb_->SetAnswer("Limite", slowDown);
  tmdb_->SetAnswer("Refus", refused);

  const client::Response first = scan(filmID());
  // Limite and Refus count as failed, Rien as unmatched: a refused lookup is told apart from one
  // that found nothing.
  EXPECT_EQ(nlohmann::json::parse(first.body, nullptr, false), summaryOf(3, 0, 0, 2, 1))
      << first.body;
  std::size_t limited = 0;
  for (const auto& r : tmdb_->Requests()) limited += r.query == "Limite";
  EXPECT_EQ(limited, 2u);  // once more after its Retry-After, then counted as failed
  auto db = openDB(*srv_);
  auto metas = db::FindAll<models::MetadataItem>(*db, "id");
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->size(), 3u);
  // All three files are stored despite the failures, and the empty GUID marks them as still to be
  // matched.
  for (const auto& m : *metas) EXPECT_EQ(m.GUID, "") << m.Title;

  tmdb_->ClearAnswers();
  tmdb_->SetDefault(fakes::TMDBAnswer::Results(
      {fakes::MovieResult(42, "Trouvé", "Found", "", 6.5, "2001-01-01", "")}));
  const client::Response later = scan(filmID());
  // The rows completed in place count as imported, three of three, although no row is added.
  EXPECT_EQ(nlohmann::json::parse(later.body, nullptr, false), summaryOf(3, 3, 0, 0, 0))
      << later.body;
  metas = db::FindAll<models::MetadataItem>(*db, "id");
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->size(), 3u);
  for (const auto& m : *metas) {
    EXPECT_EQ(m.GUID, "tmdb://42");
    EXPECT_EQ(m.Title, "Trouvé");
  }
  // All three files now carry the same film id, yet each keeps its own item and part: matching
  // does not merge them.
  EXPECT_EQ(db::Count<models::MediaItem>(*db).value(), 3);
  EXPECT_EQ(db::Count<models::MediaPart>(*db).value(), 3);
}

TEST_F(ScanEndpoint, AMissingFolderIsReportedInTheSummary) {
  fs::remove(srv_->Dir() / "upload/Manga");
  std::string id;
  for (const auto& row : savePaths(*srv_)) {
    if (row.Path == "upload/Manga") id = std::to_string(row.ID);
  }
  const client::Response r = scan(id);
  EXPECT_EQ(r.status, 200);
  nlohmann::json want = summaryOf(0, 0, 0, 0);
  // The error field joins the summary when the folder cannot be read; the request itself still
  // answers 200 with zero counts.
  want["error"] = "lstat upload/Manga: no such file or directory";
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), want) << r.body;
  EXPECT_EQ(linesWith(srv_->Stdout(), "lstat upload/Manga: ").size(), 2u);
}

// The path of a save path is stored as typed, NUL bytes included; its scan must end all the
// same, and the server go on serving.
TEST_F(ScanEndpoint, ASavePathHoldingANulByteIsReportedAndTheServerGoesOn) {
  // The raw string keeps the backslash, so the body carries the JSON escape and the server's
  // parser produces the NUL byte.
  const client::Response created =
      srv_->Post("/api/pathDownload/create", R"({"path": "upload/Film\u0000x", "pathName": "nul"})",
                 "application/json", authed_);
  ASSERT_EQ(created.status, 200) << created.body;
  // The length is given because construction from a plain literal would stop at the NUL. It is 11
  // bytes for "upload/Film", one for the NUL and one for the x; cut short, the path would match
  // the default save path instead.
  const std::string path = std::string("upload/Film\0x", 13);
  std::string id;
  for (const auto& row : savePaths(*srv_)) {
    if (row.Path == path) id = std::to_string(row.ID);
  }
  ASSERT_FALSE(id.empty());
  const client::Response r = scan(id);
  EXPECT_EQ(r.status, 200);
  nlohmann::json want = summaryOf(0, 0, 0, 0);
  want["error"] = "lstat " + path + ": invalid argument";
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), want) << r.body;
  EXPECT_EQ(srv_->Get("/healthz").status, 200);
}

// A save path that holds the server's own folder (".") holds its database, side files and data
// folder: none is a film, under its own name or another (a hard link named like a film), and a
// row that names one (left by an older version) is never served. The server keeps its locks
// on the database through it all: a backup then leaves its write-ahead log alone, and a kill
// -9 loses none of the writes it acknowledged.
TEST_F(ScanEndpoint, TheServersOwnStateIsNeverAFilmAndItsLocksHold) {
  writeFile(srv_->Dir() / "films/Heat.1995.mkv", "heat");
  // A hard link is the same file under a second name, so neither its name nor its path gives the
  // database away; only the file's identity does.
  std::filesystem::create_hard_link(srv_->Dir() / "varnetto_db.db",
                                    srv_->Dir() / "films/Leak.2020.mkv");
  // A symlink's relative target is resolved from the folder holding the link, hence the "..".
  std::filesystem::create_symlink("../varnetto_db.db", srv_->Dir() / "films/Link.2021.mkv");
  // An ordinary file with a film's extension: only its place inside the data folder rules it out.
  writeFile(srv_->Dir() / "varnetto_data/posters/Poster.2019.mkv", "x");
  std::string rootID;
  {
    // The row is written straight into the database while the server runs; Create fills in the id
    // that the scan needs.
    auto db = openDB(*srv_);
    models::PathDownload root;
    root.Path = ".";
    root.PathName = "Tout";
    ASSERT_TRUE(db::Create(*db, root));
    rootID = std::to_string(root.ID);
  }
  const client::Response scanned = scan(rootID);
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  std::vector<std::string> files;
  {
    auto db = openDB(*srv_);
    auto parts = db::FindAll<models::MediaPart>(*db, "id");
    ASSERT_TRUE(parts);
    for (const auto& part : *parts) files.push_back(part.File);
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(file.find("varnetto_db"), std::string::npos);
    EXPECT_EQ(file.find("varnetto_data"), std::string::npos);
    EXPECT_EQ(file.find("Leak"), std::string::npos);
    EXPECT_EQ(file.find("Link"), std::string::npos);
  }
  // Without this check, a scan that stored nothing at all would pass the loop above.
  EXPECT_NE(std::find(files.begin(), files.end(), "films/Heat.1995.mkv"), files.end());

  // Rows naming the database, as a scan before this check made them: never served.
  std::vector<std::string> leaks;
  {
    auto db = openDB(*srv_);
    for (const std::string file : {"varnetto_db.db", "films/Leak.2020.mkv", "varnetto_db.db-wal"}) {
      // Each film is a chain of three rows linked by id, so each parent must be created before the
      // row that points to it. The film's id is the one used in the URL.
      models::MetadataItem film;
      film.MetadataType = 1;
      film.Title = "Fuite";
      ASSERT_TRUE(db::Create(*db, film));
      models::MediaItem item;
      item.MetadataItemID = film.ID;
      ASSERT_TRUE(db::Create(*db, item));
      models::MediaPart part;
      part.MediaItemID = item.ID;
      part.File = file;
      ASSERT_TRUE(db::Create(*db, part));
      leaks.push_back(std::to_string(film.ID));
    }
  }
  for (const std::string& id : leaks) {
    SCOPED_TRACE(id);
    const client::Response file = srv_->Get("/films/" + id + "/file", authed_);
    EXPECT_EQ(file.status, 404);
    // A SQLite database begins with this text, so finding it would mean database content had been
    // sent.
    EXPECT_EQ(file.body.find("SQLite format"), std::string::npos);
  }

  // The backup is a separate process. The last SQLite connection to close removes the write-ahead
  // log, and POSIX locks vanish when their process closes any descriptor of the file. Had the scan
  // or the file requests cost the server its locks, the backup could take itself for the last
  // user, and the log would be gone.
  const itest::RunResult backup = srv_->Run({"backup", "copy.db"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_TRUE(std::filesystem::exists(srv_->Dir() / "varnetto_db.db-wal"));
  for (int i = 0; i < 50; ++i) {
    const client::Response created = srv_->Post(
        "/api/user/create",
        R"({"email":"u)" + std::to_string(i) + R"(@example.com","password":"pass word"})",
        "application/json", authed_);
    ASSERT_EQ(created.status, 200) << created.body;
  }
  // SIGKILL leaves no chance for a clean close, so the new writes may exist only in the
  // write-ahead log, which SQLite replays when the database is next opened.
  srv_->Kill();
  auto db = openDB(*srv_);
  // The 50 users created above plus the one that SetUp logged in.
  EXPECT_EQ(db::Count<models::User>(*db).value(), 51);
}

}  // namespace
