// The folder scan against an in-process fake of the movie search service: the lookups it sends,
// the rows it writes, rescans, the answers, and every way one file can fail without ending it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "library/library.h"
#include "library/records.h"
#include "library/scan_internal.h"
#include "models/models.h"
#include "platform/client/client.h"
#include "platform/http/recorder.h"
#include "tests/fakes/fake_tmdb.h"
#include "tests/support/slow_statements.h"
#include "tests/support/temp_db.h"

namespace library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The record of one run through the route: the response as the recorder kept it, and both output
// streams as captured while the handler ran. scan() fills it; tests compare summary() with
// summaryOf(), and read outLines() or err for what was printed.
struct Scanned {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string out;  // stdout of the scan
  std::string err;  // stderr of the scan
  // Parses with exceptions turned off, so a body that is not JSON gives a discarded value. The
  // comparison in the test then fails and shows the body, instead of an exception ending the test.
  nlohmann::json summary() const { return nlohmann::json::parse(body, nullptr, false); }
  // The stdout lines that start with `prefix`, in order.
  std::vector<std::string> outLines(std::string_view prefix) const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A line counts only once its newline is found, so text after the last newline is dropped:
    // "a\nb" gives just "a".
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }
};

// Builds the expected JSON answer. The arguments follow the order scanned, imported, skipped,
// failed, unmatched, episodes, subtitles, not the alphabetical order of the keys. There is no
// "error" key, so comparing a summary for equality with this also demands that the scan reported
// no error. Episodes must be counted in `skipped` as well.
nlohmann::json summaryOf(int scanned, int imported, int skipped, int failed, int unmatched = 0,
                         int episodes = 0, int subtitles = 0) {
  return {{"episodes", episodes},  {"failed", failed},   {"imported", imported},
          {"scanned", scanned},    {"skipped", skipped}, {"subtitles", subtitles},
          {"unmatched", unmatched}};
}

// An answer holding one film whose original title equals its title, rated 7, with no overview and
// no release date. Each file that receives it counts as imported, since the id gives its row a
// GUID.
fakes::TMDBAnswer found(long id, const std::string& title, const std::string& poster = "") {
  return fakes::TMDBAnswer::Results({fakes::MovieResult(id, title, title, "", 7, "", poster)});
}

// The form of the stored clock times: date, time with an optional fraction, numeric offset, zone
// name, then "m=+" with exactly nine decimals. A time without that last part does not match.
const std::regex kClockText(
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}$)");

// Distinctive on purpose: one test looks for it in the header sent and then checks that its
// beginning is absent from the scan's stderr.
constexpr const char* kToken = "token-abc.def.ghi";

// gtest builds a new fixture for each test, so every test starts with its own fake service, its
// own database and an empty "films" folder. Tests may therefore drop tables or replace answers
// without harming each other.
class ScanTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the tests build HTTP clients.
  static void SetUpTestSuite() { client::GlobalInit(); }

  void SetUp() override {
    // A copy of the fake's address, which client() reads later. A test can put another address
    // here before it scans, while the image address still comes from the fake.
    tmdbURL_ = tmdb_.URL();
    root_ = db_.Dir() / "films";
    fs::create_directory(root_);
  }

  // Creates the missing parent folders and replaces an existing file. `content` is written byte
  // for byte, since tests compare the stored size with its length: "1234567" must give 7.
  void write(const std::string& rel, std::string_view content = "") {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Inserts a saved path and returns its id as text, the form in which the route receives it. Each
  // call adds another row, even for the same path, so a test that scans twice by the same id must
  // keep the returned value.
  std::string savePath(const std::string& path) {
    models::PathDownload row{0, path, "Films"};
    EXPECT_TRUE(db::Create(*db_, row));
    return std::to_string(row.ID);
  }

  TMDBClient client(std::chrono::milliseconds timeout = TMDBClient::kSearchTimeout) const {
    return TMDBClient(
        TMDBOptions{tmdbURL_, kToken, tmdb_.ImageURL(), timeout, std::chrono::milliseconds(0)});
  }

  // Calls the route's handler directly, with no server in between. The catalog, the client and the
  // poster store object are new on each call, so two scans of one test share only the database,
  // the files on disk and the fake. `parallel_` is read here and has to be set before.
  Scanned scan(const std::string& id,
               std::chrono::milliseconds timeout = TMDBClient::kSearchTimeout) {
    Catalog catalog(*db_, client(timeout), PosterStore(db_.Dir() / "posters"),
                    ScanSettings{parallel_});
    const http::Handler handler = ScanFolder(*db_, catalog);
    http::Request r;
    r.method = "GET";
    r.vars["id"] = id;
    http::ResponseRecorder w;
    // gtest allows one capture per stream at a time, so both must be collected again before this
    // method returns; otherwise the next scan of the same test would abort.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    handler(w, r);
    Scanned s;
    // Tests count the lines left after this filter. One of them expects exactly five lines per
    // file, so a single stray line would shift every index it checks.
    s.out = testsupport::WithoutSlowStatements(testing::internal::GetCapturedStdout());
    s.err = testing::internal::GetCapturedStderr();
    s.status = w.Status();
    s.contentType = w.Header().Get("Content-Type");
    s.body = w.body;
    return s;
  }

  // Saves the root again on every call. A second call thus scans the same folder through another
  // saved path, and still has to recognise the files it finds there.
  Scanned scanRoot(std::chrono::milliseconds timeout = TMDBClient::kSearchTimeout) {
    return scan(savePath(root_.string()), timeout);
  }

  // Returns the rows by rising id, which is the order of insertion; tests rely on this to pair
  // rows[i] with the i-th film in walk order. A read that fails is reported and gives an empty
  // list, so callers assert the size before they index.
  template <class T>
  std::vector<T> rows() {
    auto all = db::FindAll<T>(*db_, "id");
    EXPECT_TRUE(all) << all.error().message;
    return all ? *all : std::vector<T>{};
  }

  // The decoded titles searched for, in the order the fake recorded them. Repeats are kept, so a
  // search sent twice appears twice, and requests for other addresses, such as images, are left
  // out.
  std::vector<std::string> queries() {
    std::vector<std::string> q;
    for (const auto& r : tmdb_.Requests()) {
      if (r.path == "/3/search/movie") q.push_back(r.query);
    }
    return q;
  }

  fakes::FakeTMDB tmdb_;
  // Every table is created anew for each test. Some tests drop one, such as path_downloads or
  // ignored_files, to make a read fail.
  testsupport::TempDB db_{
      db::SchemasOf<models::User, models::Files, models::LibrarySection, models::MediaItem,
                    models::MediaPart, models::MetadataItem, models::SectionLocation, models::Tag,
                    models::Tagging, models::PathDownload, FilmSubtitle, IgnoredFile, FilmState,
                    FilmDetail, FilmGenre, FilmCast>()};
  fs::path root_;
  std::string tmdbURL_;
  // Used by scan() only. Tests that call RunScan themselves set ScanOptions::parallel instead.
  int parallel_ = 1;
};

// No answer is registered, so the fake finds nothing and all three films end up unmatched. They
// still get rows, and the insert line is printed for each of them.
TEST_F(ScanTest, LooksUpEveryFileInWalkOrderWithTheSearchAddressAndHeaders) {
  write("b/c.avi");
  write("a.mkv");
  write(".hidden");
  write("Tom & Jerry 100%.mkv");
  // The link points at the folder "b" beside it. Were it followed, c.avi would be met twice; the
  // expected lines show "link" as a plain entry with nothing below it.
  fs::create_directory_symlink("b", root_ / "link");

  const Scanned s = scanRoot();
  EXPECT_EQ(s.status, 200);
  // A hidden file and a link to a folder are no films: their "dir:" lines only.
  EXPECT_EQ(s.summary(), summaryOf(3, 0, 0, 0, 3)) << s.body;

  // Names sort by byte value, so '.' comes first, then the capital 'T', then the small letters. A
  // folder's content follows directly after the folder: "b", "b/c.avi", "link".
  const std::string r = root_.string();
  EXPECT_EQ(s.outLines("dir: "),
            (std::vector<std::string>{
                "dir: true: name: " + r, "dir: false: name: " + r + "/.hidden",
                "dir: false: name: " + r + "/Tom & Jerry 100%.mkv",
                "dir: false: name: " + r + "/a.mkv", "dir: true: name: " + r + "/b",
                "dir: false: name: " + r + "/b/c.avi", "dir: false: name: " + r + "/link"}));

  const auto requests = tmdb_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The target is compared as sent, encoding included: a space becomes '+', '&' becomes %26 and
  // '%' becomes %25. The route's searches carry no year.
  const std::vector<std::string> targets = {
      "/3/search/movie?query=Tom+%26+Jerry+100%25&language=fr",
      "/3/search/movie?query=a&language=fr", "/3/search/movie?query=c&language=fr"};
  const std::vector<std::string> decoded = {"Tom & Jerry 100%", "a", "c"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, targets[i]);
    EXPECT_EQ(requests[i].query, decoded[i]);
    EXPECT_EQ(requests[i].language, "fr");
    EXPECT_EQ(requests[i].header("Accept"), "application/json");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer token-abc.def.ghi");
    EXPECT_NE(s.out.find(tmdb_.URL() + targets[i] + "\n"), std::string::npos);
  }
  EXPECT_EQ(s.outLines("Film inserted successfully!").size(), 3u);
  EXPECT_NE(s.err.find("Lancement api"), std::string::npos);
  EXPECT_EQ(s.err.find("token-abc"), std::string::npos);  // the token never reaches the log
}

// 'T' sorts before 's', so the matched film is written first and every index 0 below is The
// Matrix, every index 1 the file in "sub".
TEST_F(ScanTest, RecordsTheFirstResultAndTheFileInTheRows) {
  write("The.Matrix.1999.mkv", "1234567");
  write("sub/Unknown.avi", "xy");
  // The first two entries are a string and a number. They have to be passed over, not treated as
  // an error, and the choice falls on film 603, the first object, never on 604.
  tmdb_.SetAnswer("The Matrix", fakes::TMDBAnswer::Results(
                                    {"\"not an object\"", "42",
                                     fakes::MovieResult(603, "Matrix <1>", "The Matrix",
                                                        "Un pirate informatique...", 8.2,
                                                        "1999-03-31", "/poster.jpg"),
                                     fakes::MovieResult(604, "Second", "", "", 1, "", "")}));
  const Scanned s = scanRoot();
  ASSERT_EQ(s.summary(), summaryOf(2, 1, 0, 0, 1)) << s.body;
  // The first object result, on one line, members in key order.
  EXPECT_EQ(s.outLines("{\"adult\":").size(), 1u);
  EXPECT_NE(s.out.find("\"id\":603,"), std::string::npos);
  EXPECT_NE(s.out.find("Matrix \\u003c1\\u003e"), std::string::npos);

  const auto sections = rows<models::LibrarySection>();
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].Name, "Films");
  EXPECT_EQ(sections[0].SectionType, 1);
  EXPECT_EQ(sections[0].Language, "fr");
  // The pattern of a random (version 4) UUID: the third group begins with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(
      sections[0].UUID,
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << sections[0].UUID;

  const auto metas = rows<models::MetadataItem>();
  ASSERT_EQ(metas.size(), 2u);
  const models::MetadataItem& matrix = metas[0];
  EXPECT_EQ(matrix.LibrarySectionID, sections[0].ID);
  EXPECT_EQ(matrix.MetadataType, 1);
  EXPECT_EQ(matrix.GUID, "tmdb://603");
  EXPECT_EQ(matrix.Title, "Matrix <1>");
  EXPECT_EQ(matrix.TitleSort, "matrix <1>");  // sorted with letter case and articles aside
  EXPECT_EQ(matrix.OriginalTitle, "The Matrix");
  EXPECT_EQ(matrix.Summary, "Un pirate informatique...");
  EXPECT_DOUBLE_EQ(matrix.Rating, 8.2);
  // The service gives only a day; the row holds it as midnight UTC in the long text form.
  EXPECT_EQ(matrix.ReleaseDate, "1999-03-31 00:00:00 +0000 UTC");
  EXPECT_EQ(matrix.UserThumbURL, "/poster.jpg");
  for (const std::string& t : {matrix.CreatedAt, matrix.UpdatedAt, sections[0].CreatedAt}) {
    EXPECT_TRUE(std::regex_match(t, kClockText)) << t;
  }
  // Without a result the title is the cleaned name, and the rest stays empty.
  const models::MetadataItem& unknown = metas[1];
  EXPECT_EQ(unknown.LibrarySectionID, sections[0].ID);
  EXPECT_EQ(unknown.Title, "Unknown");
  EXPECT_EQ(unknown.TitleSort, "unknown");
  EXPECT_EQ(unknown.GUID, "");
  EXPECT_EQ(unknown.OriginalTitle, "");
  EXPECT_EQ(unknown.ReleaseDate, "");
  EXPECT_EQ(unknown.Rating, 0);

  const auto items = rows<models::MediaItem>();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].MetadataItemID, matrix.ID);
  EXPECT_EQ(items[0].Container, "MKV");
  EXPECT_EQ(items[1].MetadataItemID, unknown.ID);
  EXPECT_EQ(items[1].Container, "AVI");
  EXPECT_TRUE(std::regex_match(items[0].CreatedAt, kClockText)) << items[0].CreatedAt;

  const auto parts = rows<models::MediaPart>();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].MediaItemID, items[0].ID);
  EXPECT_EQ(parts[0].File, root_.string() + "/The.Matrix.1999.mkv");
  EXPECT_EQ(parts[0].Size, 7);
  EXPECT_EQ(parts[1].MediaItemID, items[1].ID);
  EXPECT_EQ(parts[1].File, root_.string() + "/sub/Unknown.avi");
  EXPECT_EQ(parts[1].Size, 2);
  EXPECT_TRUE(std::regex_match(parts[1].UpdatedAt, kClockText)) << parts[1].UpdatedAt;
}

// All three files receive the same film, number 1. Each still gets its own metadata item, media
// item and part, because a file counts as known by its own rows and not by its GUID.
TEST_F(ScanTest, ARescanSkipsFilesAlreadyImportedAndReusesTheSection) {
  write("a.mkv");
  write("b.mkv");
  tmdb_.SetDefault(found(1, "Film"));
  const std::string id = savePath(root_.string());
  ASSERT_EQ(scan(id).summary(), summaryOf(2, 2, 0, 0));
  write("c.mkv");
  // Forgets the first scan's requests, so that queries() below shows only what the rescan sent.
  tmdb_.ClearRequests();

  const Scanned again = scan(id);
  EXPECT_EQ(again.summary(), summaryOf(3, 1, 2, 0)) << again.body;
  EXPECT_EQ(queries(), std::vector<std::string>{"c"});
  EXPECT_EQ(rows<models::LibrarySection>().size(), 1u);
  EXPECT_EQ(rows<models::MetadataItem>().size(), 3u);
  EXPECT_EQ(rows<models::MediaItem>().size(), 3u);
  EXPECT_EQ(rows<models::MediaPart>().size(), 3u);
}

// Covers lookups that bring no readable answer: a body that is not JSON, an empty one, JSON of the
// wrong shape, and two that outlast the time limit. Unlike an error status, these must leave no
// row at all, which is why the next scan counts the file as imported and not as an update.
TEST_F(ScanTest, AFileThatFailsIsSkippedAndTheScanGoesOn) {
  fakes::TMDBAnswer html;
  html.body = "<html><body>Bad gateway</body></html>";
  html.contentType = "text/html";
  fakes::TMDBAnswer empty;
  fakes::TMDBAnswer array;
  array.body = R"([{"results":[]}])";
  fakes::TMDBAnswer hang;
  hang.hang = true;
  fakes::TMDBAnswer slow;
  slow.delay = 30s;  // far past the time limit; the fake's end cuts it short
  struct Case {
    std::string name;
    fakes::TMDBAnswer answer;
    std::string logged;
  };
  // The two prefixes tell apart an answer that arrived but could not be decoded from a call that
  // never got one. The hanging and the slow case must both report the second.
  const std::string decode = "Erreur lors du décodage de la réponse JSON: ";
  const std::string send = "Erreur lors de l'appel à l'API TMDB: ";
  const std::vector<Case> cases = {{"html", html, decode + "json: parse error at line 1, column 1"},
                                   {"empty", empty, decode + "EOF"},
                                   {"array", array, decode + "json: cannot unmarshal array"},
                                   {"hang", hang, send},
                                   {"slow", slow, send}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    write("bad.mkv");
    write("good.mkv");
    tmdb_.ClearAnswers();
    tmdb_.SetDefault(found(1, "Film"));
    tmdb_.SetAnswer("bad", c.answer);
    const std::string id = savePath(root_.string());
    const std::size_t partsBefore = rows<models::MediaPart>().size();

    // The short limit holds for this scan alone and keeps the last two cases from taking long. The
    // rescan below uses the default again.
    const Scanned s = scan(id, 300ms);
    EXPECT_EQ(s.status, 200);
    // good.mkv comes after bad.mkv in the walk, so its import shows that the scan went on after
    // the failure.
    EXPECT_EQ(s.summary(), summaryOf(2, 1, 0, 1)) << s.body;
    EXPECT_NE(s.err.find(c.logged), std::string::npos) << s.err;
    const auto parts = rows<models::MediaPart>();
    ASSERT_EQ(parts.size(), partsBefore + 1);
    EXPECT_EQ(parts.back().File, root_.string() + "/good.mkv");

    // Once the service answers, the next scan imports the skipped file, and only it.
    tmdb_.ClearAnswers();
    tmdb_.SetDefault(found(1, "Film"));
    EXPECT_EQ(scan(id).summary(), summaryOf(2, 1, 1, 0));
    // The next case uses the same two file names. Without their parts they count as new again;
    // otherwise good.mkv would be skipped.
    db_->Exec("DELETE FROM media_parts").value();
  }
}

TEST_F(ScanTest, AnUnreachableServiceFailsEachFileAndTheScanEnds) {
  write("a.mkv");
  write("b.mkv");
  // An address on which nothing is expected to listen, so each connection is refused.
  tmdbURL_ = "http://127.0.0.1:1";
  const Scanned s = scanRoot();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.summary(), summaryOf(2, 0, 0, 2)) << s.body;
  EXPECT_NE(s.err.find("Erreur lors de l'appel à l'API TMDB: "), std::string::npos) << s.err;
  EXPECT_TRUE(rows<models::MediaPart>().empty());
}

// In walk order the files are known, limited, refused, rien. Two fail by their status and one
// finds nothing, yet all three are stored with an empty GUID; only the count they fall under
// differs.
TEST_F(ScanTest, RefusedAndFruitlessLookupsAreStoredUnmatchedAndLookedUpAgain) {
  write("refused.mkv");
  write("limited.mkv");
  write("rien.mkv");
  write("known.mkv");
  fakes::TMDBAnswer refused;
  refused.status = 401;
  refused.body = R"({"status_code":7,"status_message":"Invalid API key","success":false})";
  fakes::TMDBAnswer slowDown;
  slowDown.status = 429;
  // A wait of zero seconds lets the client send the search again without slowing the test.
  slowDown.headers = {{"Retry-After", "0"}};
  tmdb_.SetAnswer("refused", refused);
  tmdb_.SetAnswer("limited", slowDown);
  tmdb_.SetAnswer("known", found(9, "Known"));
  const std::string id = savePath(root_.string());

  const Scanned first = scan(id);
  EXPECT_EQ(first.summary(), summaryOf(4, 1, 0, 2, 1)) << first.body;
  // The 429 was sent twice, the others once.
  EXPECT_EQ(queries(),
            (std::vector<std::string>{"known", "limited", "limited", "refused", "rien"}));
  const auto metas = rows<models::MetadataItem>();
  ASSERT_EQ(metas.size(), 4u);
  for (std::size_t i : {1u, 2u, 3u}) {  // limited, refused, rien: unmatched
    SCOPED_TRACE(metas[i].Title);
    EXPECT_EQ(metas[i].GUID, "");
  }
  EXPECT_EQ(metas[1].Title, "limited");
  EXPECT_EQ(metas[2].Title, "refused");

  // The service now knows them all: the unmatched files are matched in place, the known one
  // is left alone.
  tmdb_.ClearAnswers();
  tmdb_.ClearRequests();
  tmdb_.SetDefault(found(5, "Trouvé"));
  const Scanned again = scan(id);
  // The three stored as unmatched become imported; the one with a GUID is skipped without a
  // search.
  EXPECT_EQ(again.summary(), summaryOf(4, 3, 1, 0, 0)) << again.body;
  EXPECT_EQ(queries(), (std::vector<std::string>{"limited", "refused", "rien"}));
  const auto after = rows<models::MetadataItem>();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].Title, "Known");
  for (std::size_t i : {1u, 2u, 3u}) {
    SCOPED_TRACE(i);
    // The same id proves that the row was updated in place. Together with the unchanged counts of
    // media items and parts, it shows that no file got a second chain.
    EXPECT_EQ(after[i].ID, metas[i].ID);
    EXPECT_EQ(after[i].Title, "Trouvé");
    EXPECT_EQ(after[i].GUID, "tmdb://5");
  }
  EXPECT_EQ(rows<models::MediaItem>().size(), 4u);
  EXPECT_EQ(rows<models::MediaPart>().size(), 4u);
  EXPECT_EQ(scan(id).summary(), summaryOf(4, 0, 4, 0, 0));
}

// The search keeps the described cleaning; the film's name on the pages is the title its file
// name gives, without what the cleaning leaves of a year or a release tag.
TEST_F(ScanTest, AnUnmatchedFileIsTitledByItsNameNotByTheSearchTitle) {
  write("Titre (2019).mkv");
  write("Spring.Breakers.2012.1080p.mkv");
  const Scanned scanned = scan(savePath(root_.string()));
  EXPECT_EQ(scanned.summary(), summaryOf(2, 0, 0, 0, 2)) << scanned.body;
  // These are the searches exactly as the route sends them, odd remains included. The titles in
  // the rows below are made separately, so both must be checked.
  EXPECT_EQ(queries(), (std::vector<std::string>{"Spr Breakers", "Titre ()"}));
  const auto metas = rows<models::MetadataItem>();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].Title, "Spring Breakers");
  EXPECT_EQ(metas[1].Title, "Titre");
}

// RunScan is called directly because the matching by title and year is chosen in its options. One
// store object serves the whole scan, so the test can wait for its queue and then look up the
// images.
TEST_F(ScanTest, LibraryScansSendTheYearTryAgainWithoutItAndKeepPostersOnce) {
  write("Amélie (2001).mkv");
  write("Heat WEBDL.mkv");
  write("Inception.2010.1080p.WEB-DL.x264-GROUP.mkv");
  write("Le.Fabuleux.Destin.2001.mkv");
  // An answer registered with a year serves only searches carrying that year. One registered
  // without serves the rest, with or without a year: "Le Fabuleux Destin" is found by its first
  // search, sent with 2001, while "Amélie" needs the second.
  tmdb_.SetAnswer("Amélie", "2001", fakes::TMDBAnswer::Results({}));  // nothing with the year
  tmdb_.SetAnswer("Amélie", found(194, "Amélie", "/amelie.jpg"));
  tmdb_.SetAnswer("Le Fabuleux Destin", found(194, "Amélie", "/amelie.jpg"));
  tmdb_.SetAnswer("Inception", "2010", found(27205, "Inception", "/inception.jpg"));
  tmdb_.SetImage("/w342/amelie.jpg", "amelie bytes");
  tmdb_.SetImage("/w342/inception.jpg", "inception bytes");
  const PosterStore posters(db_.Dir() / "posters");
  ScanOptions options;
  options.libraryMatching = true;
  testing::internal::CaptureStdout();
  const ScanSummary summary = RunScan(*db_, client(), posters, root_.string(), options);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(summary.Imported, 3);
  EXPECT_EQ(summary.Unmatched, 1);
  posters.WaitForQueue();  // fetched by the store's queue, after the rows

  std::vector<std::pair<std::string, std::string>> searches;
  std::size_t amelieImages = 0;
  for (const auto& r : tmdb_.Requests()) {
    if (r.path == "/3/search/movie") searches.emplace_back(r.query, r.year);
    // The comparison adds 1 for each request of this image and 0 for any other.
    amelieImages += r.path == "/t/p/w342/amelie.jpg";
  }
  // Heat has no year in its name, so there is nothing to drop and it is searched once although it
  // finds nothing.
  EXPECT_EQ(searches,
            (std::vector<std::pair<std::string, std::string>>{{"Amélie", "2001"},
                                                              {"Amélie", ""},
                                                              {"Heat", ""},
                                                              {"Inception", "2010"},
                                                              {"Le Fabuleux Destin", "2001"}}));
  // Each search sent is printed, the one with the year first.
  EXPECT_LT(out.find("query=Am%C3%A9lie&language=fr&year=2001"),
            out.find("query=Am%C3%A9lie&language=fr\n"));
  // Two films share one poster, fetched once.
  EXPECT_EQ(amelieImages, 1u);
  // Posters are looked up by their path and not by film, which is how two files of one film share
  // a single image.
  const auto kept = posters.Find("/amelie.jpg");
  ASSERT_TRUE(kept);
  std::ifstream in(*kept, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "amelie bytes");
  EXPECT_TRUE(posters.Find("/inception.jpg"));

  const auto metas = rows<models::MetadataItem>();
  ASSERT_EQ(metas.size(), 4u);
  EXPECT_EQ(metas[1].Title, "Heat");  // unmatched: the search title, not the cleaned name
  EXPECT_EQ(metas[1].GUID, "");
  EXPECT_EQ(metas[0].UserThumbURL, "/amelie.jpg");
}

TEST_F(ScanTest, LookupsRunAheadInParallelWhileEachFilesLinesStayTogetherInWalkOrder) {
  parallel_ = 8;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // The zero in front makes the order of names equal the order of numbers. Without it "f10"
    // would be walked before "f2", and the indexes below would not fit.
    const std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    names.push_back(name);
    write(name + ".mkv");
    // The delays are 300, 240, 180 and 120 ms for the first four files and none for the others, so
    // the answers come back in a different order from the walk.
    fakes::TMDBAnswer answer = found(i + 1, "Film " + name);
    // The early files answer last: the later ones are looked up meanwhile.
    answer.delay = std::chrono::milliseconds(i < 4 ? 300 - 60 * i : 0);
    tmdb_.SetAnswer(name, answer);
  }
  const Scanned s = scanRoot();
  EXPECT_EQ(s.summary(), summaryOf(20, 20, 0, 0)) << s.body;
  // More than one search at once proves that lookups ran ahead; the next check holds them to the
  // limit of 8 set above.
  EXPECT_GT(tmdb_.MaxInFlight(), 1);
  EXPECT_LE(tmdb_.MaxInFlight(), 8);
  // Each file's block: its "dir:" line, its name, its address, its result, the insert line.
  std::vector<std::string> lines;
  // Skips the line of the root folder itself, which is a "dir: true" line, so that counting starts
  // at the first file.
  std::size_t start = s.out.find("dir: false: name: ");
  ASSERT_NE(start, std::string::npos);
  for (std::size_t end; (end = s.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(s.out.substr(start, end - start));
  }
  // Twenty files with five lines each. A line printed between the lines of another file would
  // break the fixed offsets used below.
  ASSERT_EQ(lines.size(), 20u * 5);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(lines[5 * i], "dir: false: name: " + root_.string() + "/" + names[i] + ".mkv");
    EXPECT_EQ(lines[5 * i + 1], names[i] + ".mkv");
    EXPECT_EQ(lines[5 * i + 2], tmdb_.URL() + "/3/search/movie?query=" + names[i] + "&language=fr");
    EXPECT_NE(lines[5 * i + 3].find("\"title\":\"Film " + names[i] + "\""), std::string::npos);
    EXPECT_EQ(lines[5 * i + 4], "Film inserted successfully!");
  }
  const auto metas = rows<models::MetadataItem>();
  ASSERT_EQ(metas.size(), 20u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(metas[i].Title, "Film " + names[i]);
}

TEST_F(ScanTest, ARefusedInsertRollsBackThatFilesRowsAndTheScanGoesOn) {
  struct Case {
    std::string record, trigger;
  };
  // The three triggers refuse a later and later row of the chain. When the part is refused, the
  // metadata item and the media item are already inserted, so the checks below fail unless the
  // file's earlier rows are undone too.
  const Case cases[] = {
      {"MetadataItem", "BEFORE INSERT ON metadata_items WHEN NEW.title = 'refused'"},
      {"MediaItem", "BEFORE INSERT ON media_items WHEN NEW.container = 'AVI'"},
      {"MediaPart", "BEFORE INSERT ON media_parts WHEN NEW.file LIKE '%/refused.avi'"},
  };
  for (const auto& c : cases) {
    for (const int parallel : {1, 8}) {  // 8: the files share a transaction, a savepoint each
      SCOPED_TRACE(c.record + " with " + std::to_string(parallel) + " lookups in flight");
      parallel_ = parallel;
      // Empties the tables from parts up to sections, so that the counts below concern this round
      // only.
      for (const char* table :
           {"media_parts", "media_items", "metadata_items", "library_sections"}) {
        db_->Exec(std::string("DELETE FROM ") + table).value();
      }
      fs::remove_all(root_);
      write("a.mkv");
      write("refused.avi");
      write("z.mkv");
      // ABORT undoes just the refused statement and leaves the transaction open. The rows of a.mkv
      // therefore survive in a shared transaction, and it is up to the scan to undo the other rows
      // of the refused file.
      db_->Exec("CREATE TRIGGER refuse " + c.trigger +
                " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
          .value();
      const Scanned s = scanRoot();
      // Has to go before the next round, which creates a trigger of the same name.
      db_->Exec("DROP TRIGGER refuse").value();

      EXPECT_EQ(s.status, 200);
      // The refused file counts as failed only, although its search found nothing like those of
      // the two others.
      EXPECT_EQ(s.summary(), summaryOf(3, 0, 0, 1, 2)) << s.body;
      EXPECT_NE(s.err.find("Failed to insert " + c.record + ": refused by the test"),
                std::string::npos)
          << s.err;
      EXPECT_EQ(rows<models::LibrarySection>().size(), 1u);
      const auto metas = rows<models::MetadataItem>();
      ASSERT_EQ(metas.size(), 2u);
      EXPECT_EQ(metas[0].Title, "a");
      EXPECT_EQ(metas[1].Title, "z");
      EXPECT_EQ(rows<models::MediaItem>().size(), 2u);
      EXPECT_EQ(rows<models::MediaPart>().size(), 2u);
    }
  }
}

// The section is the first row a new film needs. When it is refused nothing may follow, or a
// metadata item would be left without a section.
TEST_F(ScanTest, ARefusedSectionFailsTheFileWithoutAnyRow) {
  write("a.mkv");
  db_->Exec(
         "CREATE TRIGGER refuse BEFORE INSERT ON library_sections"
         " BEGIN SELECT RAISE(ABORT, 'no sections'); END")
      .value();
  const Scanned s = scanRoot();
  EXPECT_EQ(s.summary(), summaryOf(1, 0, 0, 1)) << s.body;
  EXPECT_NE(s.err.find("Failed to insert LibrarySection: no sections"), std::string::npos);
  EXPECT_TRUE(rows<models::MetadataItem>().empty());
}

TEST_F(ScanTest, AnswersForSavePathsThatCannotBeScanned) {
  write("a.mkv");
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  const std::string notFound = "{\"error\": \"Path not found\"}\n";
  // An id without a row, one that is no number and an empty one all get the same 404.
  const Case cases[] = {{"999", 404, notFound}, {"abc", 404, notFound}, {"", 404, notFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Scanned s = scan(c.id);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.contentType, "text/plain; charset=utf-8");
  }
  // Without the table the read itself fails, which has to give 500 and not the 404 of a missing
  // row.
  db_->Exec("DROP TABLE path_downloads").value();
  const Scanned broken = scan("1");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\": \"Failed to retrieve path\"}\n");
  EXPECT_EQ(tmdb_.Count(), 0u);
}

TEST_F(ScanTest, AWalkErrorEndsTheScanAndIsReported) {
  write("a.mkv");
  const std::string missing = (db_.Dir() / "nowhere").string();
  const Scanned s = scan(savePath(missing));
  const std::string message = "lstat " + missing + ": no such file or directory";
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "application/json");
  // summaryOf() leaves out the "error" key, so it is added here. The status stays 200: a walk that
  // fails is reported in the body.
  nlohmann::json want = summaryOf(0, 0, 0, 0);
  want["error"] = message;
  EXPECT_EQ(s.summary(), want) << s.body;
  EXPECT_EQ(s.outLines(message).size(), 2u);  // from the visitor, then from the handler
  EXPECT_EQ(tmdb_.Count(), 0u);
}

TEST_F(ScanTest, EmptyFoldersAndSingleFiles) {
  const Scanned empty = scanRoot();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "application/json");
  // Compared as text, not as parsed JSON, to fix the order of the keys, the newline at the end and
  // the absence of "error".
  EXPECT_EQ(empty.body,
            "{\"episodes\":0,\"failed\":0,\"imported\":0,\"scanned\":0,\"skipped\":0,"
            "\"subtitles\":0,\"unmatched\":0}\n");
  EXPECT_EQ(empty.outLines("dir: "),
            std::vector<std::string>{"dir: true: name: " + root_.string()});
  EXPECT_EQ(tmdb_.Count(), 0u);
  // The section is made along with the first film's rows, so a scan that meets no film creates
  // none.
  EXPECT_TRUE(rows<models::LibrarySection>().empty());

  // The saved path may also name a file. The scan then has this one entry and stores it under its
  // full path.
  write("Alien.1979.mkv", "abc");
  const Scanned single = scan(savePath((root_ / "Alien.1979.mkv").string()));
  EXPECT_EQ(single.summary(), summaryOf(1, 0, 0, 0, 1)) << single.body;
  EXPECT_EQ(queries(), std::vector<std::string>{"Alien"});
  const auto parts = rows<models::MediaPart>();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].File, (root_ / "Alien.1979.mkv").string());
  EXPECT_EQ(parts[0].Size, 3);
}

TEST_F(ScanTest, ARealLookingFolderGivesItsFilmsOnlyWithTheirSubtitles) {
  // Everything here must stay uncounted, including real video names: a sample, a trailer, an
  // extra, and files inside system or trash folders. The last one is a subtitle with no video to
  // belong to.
  for (const char* junk :
       {".DS_Store", "Thumbs.db", "README.txt", "Inception (2010)/movie.nfo",
        "Inception (2010)/cover.jpg", "Inception.torrent", "Heat.1995.mkv.part",
        "@eaDir/Inception.mkv/SYNOFILE_THUMB_XL.jpg", ".Trash-1000/files/Old.mkv",
        "Inception (2010)/sample.mkv", "Inception (2010)/Inception-trailer.mp4",
        "Inception (2010)/Extras/Making of.mkv", "Orphan.en.srt"}) {
    write(junk, "j");
  }
  write("Inception (2010)/Inception.2010.1080p.mkv", "film");
  write("Inception (2010)/Inception.2010.1080p.fr.srt", "1");
  write("Inception (2010)/Inception.2010.1080p.eng.forced.srt", "2");
  write("Inception (2010)/Inception.2010.ass", "3");  // begins no video's name
  write("Heat.1995.mkv", "film");
  write("Heat.1995.French.srt", "4");
  write("Dark/Dark.S01E01.mkv", "e");
  write("Friends 1x02.avi", "e");
  write("Ignored.mkv", "i");
  // Ignored files are recognised by their full path, so the row has to hold the root as well as
  // the name.
  db_->Exec("INSERT INTO ignored_files (file, title, at) VALUES (?, 'Ignored', 1)",
            {db::Value(root_.string() + "/Ignored.mkv")})
      .value();

  const Scanned s = scanRoot();
  // Five videos count as scanned: Inception, Heat, the two episodes and Ignored.mkv. The last
  // three are skipped, two of them as episodes, and the other two find nothing. Three subtitles
  // are attached.
  EXPECT_EQ(s.summary(), summaryOf(5, 0, 3, 0, 2, 2, 3)) << s.body;
  EXPECT_EQ(queries(), (std::vector<std::string>{"Heat", "Inception"}));
  // The walk still names every entry, kept out or not.
  EXPECT_EQ(s.outLines("dir: ").size(), 30u) << s.out;
  std::vector<std::string> files;
  for (const auto& part : rows<models::MediaPart>()) files.push_back(part.File);
  EXPECT_EQ(files, (std::vector<std::string>{
                       root_.string() + "/Heat.1995.mkv",
                       root_.string() + "/Inception (2010)/Inception.2010.1080p.mkv"}));
  std::vector<std::tuple<std::string, std::string, std::string>> subtitles;
  for (const auto& sub : rows<FilmSubtitle>()) {
    subtitles.emplace_back(fs::path(sub.VideoFile).filename().string(),
                           fs::path(sub.File).filename().string(), sub.Language);
  }
  // The language comes from the part of the name after the video's: "French" and "fr" both give
  // "fr", while "eng.forced" gives "en".
  EXPECT_EQ(subtitles,
            (std::vector<std::tuple<std::string, std::string, std::string>>{
                {"Heat.1995.mkv", "Heat.1995.French.srt", "fr"},
                {"Inception.2010.1080p.mkv", "Inception.2010.1080p.eng.forced.srt", "en"},
                {"Inception.2010.1080p.mkv", "Inception.2010.1080p.fr.srt", "fr"}}));
  // A rescan finds the same: nothing doubled.
  const Scanned again = scanRoot();
  // The numbers repeat because unmatched films are searched again and attached subtitles are
  // counted again; the row counts below show that nothing was added.
  EXPECT_EQ(again.summary(), summaryOf(5, 0, 3, 0, 2, 2, 3)) << again.body;
  EXPECT_EQ(rows<models::MediaPart>().size(), 2u);
  EXPECT_EQ(rows<FilmSubtitle>().size(), 3u);
}

// Without the list the scan cannot tell which files a person chose to leave out, so it stops
// before the first search and reports the read error.
TEST_F(ScanTest, WithoutTheListOfIgnoredFilesNothingIsImported) {
  write("a.mkv");
  db_->Exec("DROP TABLE ignored_files").value();
  const Scanned s = scanRoot();
  EXPECT_EQ(s.summary().value("error", ""),
            "Failed to read IgnoredFile: no such table: ignored_files");
  EXPECT_EQ(tmdb_.Count(), 0u);
  EXPECT_TRUE(rows<models::MediaPart>().empty());
}

// Only the last extension counts, so "a.tar.Gz" gives "GZ". A dot at the very start begins a
// hidden name and not an extension.
TEST(ContainerOf, IsTheExtensionInCapitals) {
  EXPECT_EQ(containerOf("a.mkv"), "MKV");
  EXPECT_EQ(containerOf("a.tar.Gz"), "GZ");
  EXPECT_EQ(containerOf("noext"), "");
  EXPECT_EQ(containerOf(".hidden"), "");
}

}  // namespace
}  // namespace library

namespace library {
namespace {

// A host that takes connections and never answers: the kernel completes them into the backlog
// of a socket nobody accepts from.
class DeadHost {
 public:
  DeadHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address starts out as zeros, so the port is 0 and the kernel picks a free one at bind.
    // getsockname then reads back the number that URL() needs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough for a connection to succeed: the kernel completes it with no accept, and
    // the client then waits for an answer that never comes.
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeadHost() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/t/p"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The rows are written and the scan over while the poster's fetch still waits on a host that
// never answers: posters come from the store's own queue, after.
TEST_F(ScanTest, AScanNeverWaitsOnAPoster) {
  write("Amelie.mkv");
  tmdb_.SetAnswer("Amelie", found(194, "Amélie", "/amelie.jpg"));
  // Declared before the poster store and so destroyed after it: the host stays open until the
  // store has ended its fetch.
  const DeadHost images;
  // Searches go to the working fake and only images to the dead host, so the film is matched while
  // its poster hangs.
  const TMDBClient tmdb(TMDBOptions{tmdbURL_, kToken, images.URL(), TMDBClient::kSearchTimeout,
                                    std::chrono::milliseconds(0)});
  const PosterStore posters(db_.Dir() / "posters");
  testing::internal::CaptureStdout();
  // There is no WaitForQueue here, as that would wait on the very fetch that gets no answer.
  const ScanSummary summary = RunScan(*db_, tmdb, posters, root_.string(), ScanOptions{});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(summary.Imported, 1);
  EXPECT_EQ(rows<models::MediaPart>().size(), 1u);
  EXPECT_FALSE(posters.Find("/amelie.jpg"));  // still on its way (the store's end cancels it)
}

// A service that answers 429 to everything: the first refusal pauses it for the whole process,
// no further search is sent, and after a few refused lookups in a row the scan stops and says
// why; the files it did not reach are left for the next scan.
TEST_F(ScanTest, AScanWhoseLookupsKeepFailingStopsEarlyAndSaysWhy) {
  for (int i = 0; i < 20; ++i) write("film" + std::to_string(i) + ".mkv");
  fakes::TMDBAnswer slowDown;
  slowDown.status = 429;
  slowDown.body = R"({"status_code":25})";
  slowDown.headers = {{"Retry-After", "30"}};
  tmdb_.SetDefault(slowDown);
  // One client is kept for the whole test, unlike in scan(), because the pause lives in it and is
  // checked again after the scan. Its last option is 30 seconds, where client() passes zero.
  const TMDBClient tmdb(TMDBOptions{tmdbURL_, kToken, tmdb_.ImageURL(), TMDBClient::kSearchTimeout,
                                    std::chrono::seconds(30)});
  const PosterStore posters(db_.Dir() / "posters");
  ScanOptions options;
  // With a single lookup in flight the counts are exact. The scan meets film0, film1, film10,
  // film11 and film12, in order of name, and stops there.
  options.parallel = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const ScanSummary summary = RunScan(*db_, tmdb, posters, root_.string(), options);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(summary.Error,
            "Scan arrêté : 5 recherches TMDB de suite ont échoué (le service demande d'attendre "
            "(429))");
  EXPECT_NE(err.find(summary.Error), std::string::npos);
  // Five files are met and five lookups fail, but only the first reached the service; the other
  // four were refused by the paused client itself.
  EXPECT_EQ(summary.Scanned, 5);
  EXPECT_EQ(tmdb_.Count(), 1u);  // the pause holds every later search back
  // The same client (as every scan of the process shares it) is still paused.
  auto again = tmdb.Search({}, "film19");
  // A search held back by the pause still gives an answer, with status 429, and not an error.
  // Callers see it as they would a refusal from the service, and the request count does not move.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 429);
  EXPECT_EQ(tmdb_.Count(), 1u);
}

}  // namespace
}  // namespace library
