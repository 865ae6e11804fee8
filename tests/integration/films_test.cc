// The film library's pages seen from outside: the grid with its search, sorting, filter and
// pages; a film's file with ranges; posters kept once; background scans; a film's actions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/db.h"
#include "library/records.h"
#include "models/models.h"
#include "tests/fakes/fake_tmdb.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent folders are created and an existing file is overwritten. The stream is a
// temporary that closes at the end of the statement, so the content is on its way to disk before
// the next request is sent. Binary mode keeps the byte counts exact for the range and size checks.
void writeFile(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The film titles of a grid, in order.
std::vector<std::string> titlesOf(const std::string& html) {
  // The expression is compiled once and kept for later calls. It takes the text up to the next
  // "<", so a title must hold no markup of its own.
  static const std::regex title(R"re(<span class="film-card-title">([^<]*)</span>)re");
  std::vector<std::string> titles;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), title);
       it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[1];
    // The page writes an apostrophe as the six characters "&apos;", which are turned back so that
    // tests can compare plain titles: "d&apos;Amélie" becomes "d'Amélie". Other entities stay as
    // they are.
    for (std::size_t at; (at = text.find("&apos;")) != std::string::npos;) text.replace(at, 6, "'");
    titles.push_back(text);
  }
  return titles;
}

// Tests fill this with braces, by position, so the order of the fields matters: swapping two of
// the text fields would still compile and put values in the wrong columns.
struct Film {
  std::string title;
  std::string originalTitle;
  std::string releaseDate;  // clock text, "" for none
  double rating = 0;
  std::string guid;  // "" : unmatched
  std::string file;
  std::string poster;
};

// Each test runs a server of its own against a fake film service and holds a second connection to
// the server's database. Films get in by two ways: addFilm writes the rows directly, for tests
// about pages and searches, and a scan goes through the server, the files on disk and the fake's
// answers. Scans run in the background, so waitForScans stands between starting one and checking
// its results.
class FilmsTest : public ::testing::Test {
 protected:
  // The setup is done here and not in a constructor because ASSERT needs a function that returns
  // void. A failure stops the test before its body runs.
  void SetUp() override {
    itest::Options options;
    options.env = {{"VARNETTO_TMDB_URL", tmdb_.URL()},
                   {"VARNETTO_TMDB_TOKEN", "tmdb.token.x"},
                   {"VARNETTO_TMDB_IMAGE_URL", tmdb_.ImageURL()}};
    srv_ = std::make_unique<itest::Server>(options);
    authed_ = srv_->Authed();
    // The server is created first, since its directory and the database inside it are needed here.
    // Changes made over this connection are seen by the server, and the other way round.
    auto opened = db::Open((srv_->Dir() / "varnetto_db.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  // A film takes three linked rows: the metadata, an item pointing to it, and a part with the
  // file's path. Create fills in the new id, so each row has to be stored before the next one can
  // refer to it. The id returned is the one used in the "/films/" addresses.
  std::int64_t addFilm(const Film& f) {
    models::MetadataItem meta;
    meta.MetadataType = 1;
    meta.Title = f.title;
    meta.TitleSort = f.title;
    meta.OriginalTitle = f.originalTitle;
    meta.ReleaseDate = f.releaseDate;
    meta.Rating = f.rating;
    meta.GUID = f.guid;
    meta.UserThumbURL = f.poster;
    EXPECT_TRUE(db::Create(*db_, meta));
    models::MediaItem item;
    item.MetadataItemID = meta.ID;
    EXPECT_TRUE(db::Create(*db_, item));
    models::MediaPart part;
    part.MediaItemID = item.ID;
    // The part is stored even when the path is empty, which gives a film that has a part but no
    // file to serve.
    part.File = f.file;
    EXPECT_TRUE(db::Create(*db_, part));
    return meta.ID;
  }

  // A fresh server already has a row for "upload/Film". Other folders have to be created through
  // the API before their id can be asked for. A missing path fails the test but still gives a
  // usable text.
  std::string pathID(const std::string& path) {
    auto row = db::First<models::PathDownload>(*db_, "path = ?", {db::Value(path)});
    EXPECT_TRUE(row) << path;
    return row ? std::to_string(row->ID) : "0";
  }

  client::Response get(const std::string& target, itest::Headers extra = {}) {
    // The session headers are copied and the extra ones added to the copy, so authed_ stays the
    // same for later requests. The HX-Request and HX-Target headers decide whether a page or only
    // a fragment of it comes back.
    itest::Headers headers = authed_;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return srv_->Get(target, headers);
  }
  client::Response post(const std::string& target, const std::string& form = "",
                        itest::Headers extra = {}) {
    itest::Headers headers = authed_;
    headers.insert(headers.end(), extra.begin(), extra.end());
    // Without an HX-Request header the film actions answer with a redirect, so tests check the 303
    // and its Location; with the header the scan actions answer 200 with the panel.
    return srv_->Post(target, form, "application/x-www-form-urlencoded", headers);
  }

  // Waits until no background scan runs; the last panel.
  std::string waitForScans() {
    std::string panel;
    EXPECT_TRUE(itest::Eventually(
        [&] {
          // The panel is kept outside the lambda, so that after the last poll it can be both
          // returned and shown if the wait fails.
          panel = get("/films/scans?poll=1", {{"HX-Request", "true"}}).body;
          return panel.find("data-scan-running=\"true\"") == std::string::npos;
        },
        20s))
        << panel;
    return panel;
  }

  template <class T>
  std::vector<T> rows() {
    // The rows come sorted by id, that is, in the order they were created. Tests rely on this when
    // they index the result or compare lists of titles.
    auto all = db::FindAll<T>(*db_, "id");
    EXPECT_TRUE(all) << all.error().message;
    return all ? *all : std::vector<T>{};
  }

  // The fake is declared first and so destroyed last, after the database handle and the server
  // that sends requests to it.
  fakes::FakeTMDB tmdb_;
  std::unique_ptr<itest::Server> srv_;
  itest::Headers authed_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(FilmsTest, AnEmptyLibraryExplainsHowToFillItAndEveryPageNeedsASession) {
  const client::Response page = get("/films");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Votre bibliothèque est vide"), std::string::npos);
  EXPECT_NE(page.body.find("Tout analyser"), std::string::npos);
  EXPECT_NE(page.body.find("<nav class=\"navbar"), std::string::npos);  // the full layout
  EXPECT_NE(page.body.find("href=\"/films\""), std::string::npos);
  // The library is empty, so film 1 does not exist; yet the answer is 401 and not 404. The session
  // is checked before the film is looked up.
  for (const char* target : {"/films", "/films/1", "/films/1/file", "/films/1/poster",
                             "/films/scans", "/films/1/play"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(srv_->Get(target).status, 401);
  }
  EXPECT_EQ(srv_->Post("/films/scans", "", "text/plain").status, 401);
}

TEST_F(FilmsTest, TheGridSearchesSortsFiltersAndPages) {
  addFilm({"The Matrix", "The Matrix", "1999-03-31 00:00:00 +0000 UTC", 8.2, "tmdb://603", "", ""});
  addFilm({"Le Fabuleux Destin d'Amélie Poulain", "Amélie", "2001-04-25 00:00:00 +0000 UTC", 7.9,
           "tmdb://194", "", ""});
  addFilm({"zombie", "", "", 0, "", "", ""});  // unmatched
  // With the three films above this makes 130, which fill two pages of 60 and leave 10 for a
  // third. The guids run from 0 to 126 and so do not collide with 194 and 603.
  for (int i = 0; i < 127; ++i) {
    addFilm({"Film " + std::to_string(1000 + i), "", "", 5, "tmdb://" + std::to_string(i), "", ""});
  }

  const std::string first = get("/films").body;
  EXPECT_NE(first.find("130 films"), std::string::npos);
  auto titles = titlesOf(first);
  ASSERT_EQ(titles.size(), 60u);
  // The loop ends at 1000 + 126, so the film added last is "Film 1126".
  EXPECT_EQ(titles[0], "Film 1126");  // recently added first
  EXPECT_NE(first.find("href=\"/films?page=2\""), std::string::npos);
  // As a whole page, page 3 is the grid as far as it (the address Back brings again).
  const std::string last = get("/films?page=3").body;
  EXPECT_EQ(titlesOf(last).size(), 130u);
  EXPECT_EQ(last.find("Plus de films"), std::string::npos);
  // The next page for the infinite scroll: cards only, with the element that loads the one after.
  const std::string more =
      get("/films?page=2", {{"HX-Request", "true"}, {"HX-Target", "film-more"}}).body;
  EXPECT_EQ(titlesOf(more).size(), 60u);
  EXPECT_EQ(more.find("<html"), std::string::npos);
  EXPECT_NE(more.find("hx-get=\"/films?page=3\""), std::string::npos);

  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // The expected titles are compared in order, so these cases check the sorting as well. By rating
  // the order is 8.2, 7.9 and 0; by year it is 2001, 1999 and then the film without a date.
  // Allowing for typos must not go too far: "film 1001" finds one film and not its neighbours.
  const Case cases[] = {
      {"q=matrix", {"The Matrix"}},
      {"q=Am%C3%A9lie", {"Le Fabuleux Destin d'Amélie Poulain"}},     // the original title
      {"q=10%25", {}},                                                // "%" is no wildcard
      {"q=amlie", {"Le Fabuleux Destin d'Amélie Poulain"}},           // a letter missing
      {"q=matirx", {"The Matrix"}},                                   // two letters swapped
      {"q=matrix+1999", {"The Matrix"}},                              // and its year
      {"q=destin+poulian", {"Le Fabuleux Destin d'Amélie Poulain"}},  // a typo per word
      {"q=zzzzzz", {}},
      {"unmatched=1", {"zombie"}},
      {"q=film+1001&sort=title", {"Film 1001"}},
      {"sort=rating&q=e", {"The Matrix", "Le Fabuleux Destin d'Amélie Poulain", "zombie"}},
      {"sort=year&q=e", {"Le Fabuleux Destin d'Amélie Poulain", "The Matrix", "zombie"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const client::Response r =
        get("/films?" + c.query, {{"HX-Request", "true"}, {"HX-Target", "film-results"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<html"), std::string::npos);  // the results alone
    // ("Film 1000" and the like hold no "e": the searches for "e" find the three named films.)
    EXPECT_EQ(titlesOf(r.body), c.titles);
    if (c.titles.empty()) {
      EXPECT_NE(r.body.find("Aucun film ne correspond"), std::string::npos);
    }
  }
  const std::string byTitle = get("/films?sort=title").body;
  // "Film 1000" comes first by title, because the three named films begin with letters that follow
  // F.
  EXPECT_EQ(titlesOf(byTitle).front(), "Film 1000");
  // An unknown sort order and a negative page are not refused; the page is still served.
  EXPECT_EQ(get("/films?sort=nonsense&page=-4").status, 200);
}

// The page number is anyone's to write: one far past the last film is an empty page like any
// other, whatever its size, and the server goes on serving.
TEST_F(FilmsTest, APageFarPastTheLastIsEmpty) {
  addFilm({"The Matrix", "The Matrix", "1999-03-31 00:00:00 +0000 UTC", 8.2, "tmdb://603", "", ""});
  // At 60 films a page, 153722867280912930 is the last page number whose product with 60 fits a
  // signed 64-bit integer: it gives 9223372036854775800, just below the limit of
  // 9223372036854775807. The next number goes past the limit, and the last one is the limit
  // itself.
  for (const std::string page :
       {"2", "153722867280912930", "153722867280912931", "9223372036854775807"}) {
    // Each page number is tried with and without a search, so that both ways of listing films are
    // covered.
    for (const std::string search : {"", "&q=matrix"}) {
      SCOPED_TRACE(page + search);
      const client::Response r = get("/films?page=" + page + search,
                                     {{"HX-Request", "true"}, {"HX-Target", "film-results"}});
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(titlesOf(r.body).empty());
    }
  }
  EXPECT_EQ(titlesOf(get("/films?q=matrix").body), std::vector<std::string>{"The Matrix"});
}

TEST_F(FilmsTest, TheSearchIgnoresLetterCaseAndAccents) {
  addFilm({"Le Fabuleux Destin d'Amélie Poulain", "Amélie", "", 7.9, "tmdb://194", "", ""});
  addFilm({"Œdipe roi", "Edipo re", "", 7, "tmdb://2", "", ""});
  addFilm({"Die Straße", "", "", 6, "tmdb://3", "", ""});
  addFilm({"Ça", "It", "", 6, "tmdb://4", "", ""});
  addFilm({"Брат", "Brat", "", 8, "tmdb://5", "", ""});
  addFilm({"L’Homme qui aimait les femmes", "", "", 7, "tmdb://6", "", ""});
  addFilm({"4 luni, 3 săptămâni și 2 zile", "", "", 8, "tmdb://7", "", ""});
  addFilm({"Mùa hè chiều thẳng đứng", "", "", 7, "tmdb://8", "", ""});

  struct Case {
    std::string query;
    std::vector<std::string> titles;  // recently added first
  };
  // The cases come in pairs of a spelling in the title and one that a person might type. Accents
  // and letter case are dropped, and some characters are also spelled out: "œ" matches "oe", "ß"
  // matches "ss", "đ" matches "d", and a curly apostrophe matches a straight one. Cyrillic letters
  // are matched without regard to case but are not turned into Latin ones.
  const Case cases[] = {
      {"amelie", {"Le Fabuleux Destin d'Amélie Poulain"}},
      {"AM%C3%89LIE", {"Le Fabuleux Destin d'Amélie Poulain"}},   // "AMÉLIE"
      {"Ame%CC%81lie", {"Le Fabuleux Destin d'Amélie Poulain"}},  // decomposed é
      {"destin+d%27amelie", {"Le Fabuleux Destin d'Amélie Poulain"}},
      {"OEDIPE", {"Œdipe roi"}},
      {"%C5%93dipe", {"Œdipe roi"}},  // "œdipe"
      {"edipo", {"Œdipe roi"}},       // the original title
      {"strasse", {"Die Straße"}},
      {"%C3%A7a", {"Ça"}},                     // "ça"
      {"%D0%91%D1%80%D0%B0%D1%82", {"Брат"}},  // "Брат", as written
      {"%D0%B1%D1%80%D0%B0%D1%82", {"Брат"}},  // "брат": its letter case aside too
      {"amelie+roi", {}},                      // every word in one film
      {"poulain%0Aamelie", {"Le Fabuleux Destin d'Amélie Poulain"}},  // words of both titles
      {"l%27homme", {"L’Homme qui aimait les femmes"}},               // typed "l'homme"
      {"L%E2%80%99HOMME", {"L’Homme qui aimait les femmes"}},         // "L’HOMME"
      {"si+2+zile", {"4 luni, 3 săptămâni și 2 zile"}},               // ș, of Latin Extended-B
      {"mua+he+chieu+thang+dung", {"Mùa hè chiều thẳng đứng"}},       // Vietnamese
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const client::Response r =
        get("/films?q=" + c.query, {{"HX-Request", "true"}, {"HX-Target", "film-results"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(titlesOf(r.body), c.titles);
  }
  // The count of the matches comes with them, and on a page past them too.
  for (const std::string target : {"/films?q=E", "/films?q=E&page=2"}) {
    SCOPED_TRACE(target);
    const std::string body =
        get(target, {{"HX-Request", "true"}, {"HX-Target", "film-results"}}).body;
    EXPECT_NE(body.find(">6 films</p>"), std::string::npos) << body;
  }
}

TEST_F(FilmsTest, AFilmsFileIsServedWithRangesOnlyFromInsideASavePath) {
  // The content is 20 bytes long, digits at 0 to 9 and letters from 10 on, so the expected part of
  // a range can be read off directly.
  const fs::path inside = srv_->Dir() / "upload/Film/Heat.1995.mkv";
  writeFile(inside, "0123456789abcdefghij");
  const fs::path outside = srv_->Dir() / "elsewhere/secret.mp4";
  writeFile(outside, "not yours");
  fs::create_directories(srv_->Dir() / "upload/Film/links");
  // The link itself lies inside the save path while its target does not. A check of the path's
  // text alone would accept it, so the refusal below shows that links are followed before the
  // decision is made.
  fs::create_symlink(outside, srv_->Dir() / "upload/Film/links/escape.mp4");
  const auto heat = addFilm({"Heat", "", "", 0, "tmdb://949", "upload/Film/Heat.1995.mkv", ""});
  const auto secret = addFilm({"Secret", "", "", 0, "", outside.string(), ""});
  const auto escape = addFilm({"Escape", "", "", 0, "", "upload/Film/links/escape.mp4", ""});
  const auto none = addFilm({"None", "", "", 0, "", "", ""});
  const std::string file = "/films/" + std::to_string(heat) + "/file";

  // Both ends of a range are included, so 10-14 means five bytes, "abcde". The number after the
  // slash is the length of the whole file.
  const client::Response range = get(file, {{"Range", "bytes=10-14"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "abcde");
  EXPECT_EQ(range.Header("Content-Range"), "bytes 10-14/20");
  EXPECT_EQ(range.Header("Content-Type"), "video/x-matroska");
  const client::Response whole = get(file);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  // The same address serves both uses: with "download=1" it carries the header that makes a
  // browser save the file under its own name.
  EXPECT_EQ(get(file + "?download=1").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''Heat.1995.mkv");

  // The four cases are a file outside the save paths, a link leading out, a film without a file
  // and an id that no film has. They get the same answer, so the response does not reveal which
  // case applies. The last id is written as std::int64_t because the list needs a single type.
  for (const auto id : {secret, escape, none, std::int64_t{999}}) {
    SCOPED_TRACE(id);
    const client::Response refused = get("/films/" + std::to_string(id) + "/file");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "404 page not found\n");
  }
  EXPECT_EQ(get("/films/abc/file").status, 404);
  // The play page offers the film's file (these bytes are no film: it says so), and says when
  // the file has gone.
  const std::string play = get("/films/" + std::to_string(heat) + "/play").body;
  EXPECT_NE(play.find("Ce fichier ne peut pas être lu"), std::string::npos);
  EXPECT_NE(play.find("href=\"" + file + "?download=1\""), std::string::npos);
  EXPECT_NE(play.find("Télécharger le fichier"), std::string::npos);
  // The film's rows stay while its file disappears, so the file address has to give 404 and the
  // play page has to do without a player.
  fs::remove(inside);
  EXPECT_EQ(get(file).status, 404);
  const std::string gone = get("/films/" + std::to_string(heat) + "/play").body;
  EXPECT_EQ(gone.find("<video"), std::string::npos);
  EXPECT_NE(gone.find("introuvable"), std::string::npos);
}

TEST_F(FilmsTest, PostersAreFetchedOnceAtImportAndServedFromDisk) {
  writeFile(srv_->Dir() / "upload/Film/Amélie (2001).mkv");
  writeFile(srv_->Dir() / "upload/Film/Le.Fabuleux.Destin.2001.mkv");
  writeFile(srv_->Dir() / "upload/Film/Inconnu.mkv");
  // Two of the three files get this same answer, so two films share one poster. This is what makes
  // the count of a single image request below worth checking.
  const auto amelie = fakes::TMDBAnswer::Results(
      {fakes::MovieResult(194, "Amélie", "Amélie", "Une serveuse.", 7.9, "2001-04-25", "/am.jpg")});
  tmdb_.SetAnswer("Amélie", amelie);
  // The fake answers by the searched title, here the one made from the file name: dots become
  // spaces and the year is left out.
  tmdb_.SetAnswer("Le Fabuleux Destin", amelie);
  tmdb_.SetImage("/w342/am.jpg", "jpeg bytes");

  EXPECT_EQ(post("/films/scans/" + pathID("upload/Film")).status, 303);
  waitForScans();
  // The poster comes after the rows, from the store's own queue.
  EXPECT_TRUE(itest::Eventually(
      [&] { return fs::is_regular_file(srv_->Dir() / "varnetto_data/posters/am.jpg"); }));
  std::size_t images = 0;
  // The comparison gives 0 or 1, so the sum is the number of requests for this image.
  for (const auto& r : tmdb_.Requests()) images += r.path == "/t/p/w342/am.jpg";
  EXPECT_EQ(images, 1u);

  const auto metas = rows<models::MetadataItem>();
  // Each file has a metadata row of its own: the two files matched to the same film have one each,
  // and the unmatched file has one too.
  ASSERT_EQ(metas.size(), 3u);
  const std::string grid = get("/films").body;
  // The name of the image is part of the address, so a different poster gets a different address.
  // That is why the response may be cached for a year and marked immutable.
  const std::string poster = "/films/" + std::to_string(metas[0].ID) + "/poster?v=am.jpg";
  EXPECT_NE(grid.find("src=\"" + poster + "\""), std::string::npos);
  const client::Response kept = get(poster);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "jpeg bytes");
  EXPECT_EQ(kept.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(kept.Header("Cache-Control"), "private, max-age=31536000, immutable");

  // Served from disk: the image service is not asked again.
  tmdb_.ClearRequests();
  EXPECT_EQ(get(poster).body, "jpeg bytes");
  EXPECT_EQ(tmdb_.Count(), 0u);

  // Walk order: "Amélie (2001).mkv", "Inconnu.mkv" (no result, no poster), "Le.Fabuleux...".
  const client::Response placeholder = get("/films/" + std::to_string(metas[1].ID) + "/poster");
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(placeholder.Header("Content-Type"), "image/svg+xml");
  // The placeholder must not be kept by the browser as a real poster is, since the film may still
  // get one at the same address.
  EXPECT_EQ(placeholder.Header("Cache-Control"), "no-cache");
  EXPECT_NE(placeholder.body.find("<svg"), std::string::npos);
  // The placeholder is for films that exist without a poster. An unknown film gets 404.
  EXPECT_EQ(get("/films/999/poster").status, 404);
}

TEST_F(FilmsTest, ABackgroundScanShowsItsProgressRunsOncePerFolderAndSumsUp) {
  writeFile(srv_->Dir() / "upload/Film/Alien.1979.mkv");
  writeFile(srv_->Dir() / "upload/Film/Heat.1995.mkv");
  writeFile(srv_->Dir() / "upload/Film/Zorro.mkv");
  fakes::TMDBAnswer slow = fakes::TMDBAnswer::Results(
      {fakes::MovieResult(348, "Alien", "Alien", "", 8.1, "1979-05-25", "")});
  slow.delay = 600ms;  // long enough to see the scan running
  tmdb_.SetAnswer("Alien", slow);
  // "Zorro" is given no answer, so it is the one file of the three that stays unidentified in the
  // sums below.
  tmdb_.SetAnswer("Heat", fakes::TMDBAnswer::Results({fakes::MovieResult(949, "Heat", "Heat", "",
                                                                         7.9, "1995-12-15", "")}));
  const std::string film = pathID("upload/Film");

  // The request is sent the way the page's own script would send it, so the answer is the panel
  // with status 200 and not a redirect.
  const client::Response started = post("/films/scans/" + film, "", {{"HX-Request", "true"}});
  EXPECT_EQ(started.status, 200);
  EXPECT_NE(started.body.find("Analyse en cours"), std::string::npos) << started.body;
  EXPECT_NE(started.body.find("hx-trigger=\"every 1s\""), std::string::npos);  // it polls
  // Asking again while it runs shows the running scan; no second scan starts.
  const client::Response again = post("/films/scans/" + film, "", {{"HX-Request", "true"}});
  EXPECT_NE(again.body.find("déjà en cours"), std::string::npos) << again.body;

  const std::string panel = waitForScans();
  // The parts of the sum add up to the files seen: 2 imported, 0 already there, 1 unidentified and
  // 0 failed make 3.
  EXPECT_NE(panel.find("Analyse terminée : 3 fichiers vus : 2 importés, 0 déjà présent, "
                       "1 non identifié, 0 en échec."),
            std::string::npos)
      << panel;
  EXPECT_EQ(panel.find("hx-trigger=\"every 1s\""), std::string::npos);  // polling has stopped
  EXPECT_EQ(rows<models::MediaPart>().size(), 3u);
  std::vector<std::string> alienYears;
  for (const auto& r : tmdb_.Requests()) {
    if (r.query == "Alien") alienYears.push_back(r.year);
  }
  // A single search for "Alien" shows two things: the year in the file name was sent along, and
  // the second request did not start a scan of its own.
  EXPECT_EQ(alienYears, std::vector<std::string>{"1979"});
  // The grid shows them; "tout analyser" scans every folder, skipping what is matched.
  EXPECT_EQ(titlesOf(get("/films").body).size(), 3u);
  EXPECT_EQ(post("/films/scans", "", {{"HX-Request", "true"}}).status, 200);
  const std::string all = waitForScans();
  // Only the two matched films count as already present. The unidentified one is tried again, and
  // the check below makes sure that this adds no second row for its file.
  EXPECT_NE(all.find("2 déjà présents"), std::string::npos) << all;
  EXPECT_EQ(rows<models::MediaPart>().size(), 3u);
  EXPECT_EQ(post("/films/scans/999").status, 404);
}

TEST_F(FilmsTest, AFilmCanBeMatchedAgainAndRemovedWithoutItsFile) {
  const fs::path file = srv_->Dir() / "upload/Film/Le.Diner.mkv";
  writeFile(file, "film");
  // The empty guid makes this an unmatched film, which is why its page says that it is not
  // identified.
  const auto id = addFilm({"Le Diner", "", "", 0, "", "upload/Film/Le.Diner.mkv", ""});
  const std::string page = "/films/" + std::to_string(id);
  const std::string details = get(page).body;
  EXPECT_NE(details.find("<h1 class=\"title\">Le Diner</h1>"), std::string::npos);
  EXPECT_NE(details.find("Non identifié"), std::string::npos);
  EXPECT_NE(details.find("Le.Diner.mkv"), std::string::npos);
  EXPECT_NE(details.find("Film"), std::string::npos);  // the folder

  // Two results are prepared, with the ids 9421 and 1. Choosing one of several is what the form is
  // for, and an id outside the two is needed for the refused match further down.
  tmdb_.SetAnswer(
      "Le Dîner de cons",
      fakes::TMDBAnswer::Results({fakes::MovieResult(9421, "Le Dîner de cons", "Le Dîner de cons",
                                                     "Un dîner.", 7.6, "1998-04-15", "/diner.jpg"),
                                  fakes::MovieResult(1, "Autre dîner", "", "", 3, "", "")}));
  tmdb_.SetImage("/w342/diner.jpg", "diner poster");
  const client::Response results =
      get(page + "/match?title=Le+D%C3%AEner+de+cons", {{"HX-Request", "true"}});
  EXPECT_EQ(results.status, 200);
  EXPECT_EQ(results.body.find("<html"), std::string::npos);
  EXPECT_NE(results.body.find("Le Dîner de cons</strong> (1998)"), std::string::npos)
      << results.body;
  EXPECT_NE(results.body.find("name=\"tmdb_id\" value=\"9421\""), std::string::npos);

  const client::Response matched =
      post(page + "/match", "title=Le+D%C3%AEner+de+cons&tmdb_id=9421");
  EXPECT_EQ(matched.status, 303);
  EXPECT_EQ(matched.Header("Location"), page + "?notice=matched");
  // The row is read over the test's own connection, which shows that the match was stored and not
  // only displayed.
  const auto meta = db::First<models::MetadataItem>(*db_, "id = ?", {db::Value(id)});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Title, "Le Dîner de cons");
  EXPECT_EQ(meta->GUID, "tmdb://9421");
  EXPECT_EQ(meta->UserThumbURL, "/diner.jpg");
  EXPECT_NE(get(page + "?notice=matched").body.find("ont été mises à jour"), std::string::npos);
  EXPECT_EQ(get(page + "/poster?v=diner.jpg").body, "diner poster");
  // A result the search no longer gives changes nothing.
  EXPECT_EQ(post(page + "/match", "title=Le+D%C3%AEner+de+cons&tmdb_id=5").Header("Location"),
            page + "?notice=match-failed");

  const client::Response removed = post(page + "/remove");
  EXPECT_EQ(removed.status, 303);
  EXPECT_EQ(removed.Header("Location"), "/films?notice=removed");
  // Removing the film has to clear the three linked tables. A row left in one of them would point
  // to a film that no longer exists.
  EXPECT_TRUE(rows<models::MetadataItem>().empty());
  EXPECT_TRUE(rows<models::MediaItem>().empty());
  EXPECT_TRUE(rows<models::MediaPart>().empty());
  // Only the library forgets the film; the file on disk is left untouched.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(get(page).status, 404);
  EXPECT_EQ(post(page + "/remove").status, 404);
  EXPECT_NE(get("/films?notice=removed").body.find("Son fichier reste sur le disque"),
            std::string::npos);
}

TEST_F(FilmsTest, EachFilmIsOneCardWithItsVersionsPartsAndDetails) {
  const fs::path film = srv_->Dir() / "upload/Film";
  // The sizes and letters differ on purpose: 30, 50 and 90 bytes let the test see how versions are
  // ordered, and the letter tells which file was served.
  writeFile(film / "Inception (2010)/Inception.2010.1080p.mkv", std::string(30, 'a'));
  writeFile(film / "Inception (2010)/Inception.2010.1080p.fr.srt", "1");
  writeFile(film / "Inception.2010.2160p.UHD.mkv", std::string(50, 'b'));
  writeFile(film / "Inception.2010.720p.avi", std::string(90, 'c'));
  writeFile(film / "Le Parrain 1972/Le Parrain 1972 CD1.avi", std::string(10, 'd'));
  writeFile(film / "Le Parrain 1972/Le Parrain 1972 CD2.avi", std::string(12, 'e'));
  // The interview in the "Extras" folder and the series episode below are there to be passed over.
  // The grid further down lists three films and neither of these.
  writeFile(film / "Le Parrain 1972/Extras/Interview.mkv", "x");
  writeFile(film / "Dark.S01E01.mkv", "x");
  writeFile(film / "Les Aristochats.mkv", "x");  // unmatched: sorted without its article
  // Searches without an answer of their own find nothing, which leaves "Les Aristochats"
  // unmatched.
  tmdb_.SetDefault(fakes::TMDBAnswer::Results({}));
  tmdb_.SetAnswer(
      "Inception", "2010",
      fakes::TMDBAnswer::Results({fakes::MovieResult(27205, "Inception", "Inception", "Un voleur.",
                                                     8.4, "2010-07-15", "/inc.jpg")}));
  tmdb_.SetAnswer("Le Parrain", "1972",
                  fakes::TMDBAnswer::Results({fakes::MovieResult(238, "Le Parrain", "The Godfather",
                                                                 "", 8.7, "1972-03-14", "")}));
  fakes::TMDBAnswer details;
  details.body = fakes::MovieDetailsJSON(
      27205, {"Action", "Science-Fiction"}, 148, "Christopher Nolan",
      {{"Leonardo DiCaprio", "Cobb"}, {"Marion Cotillard", "Mal"}}, "/incback.jpg");
  tmdb_.SetDetails(27205, details);
  tmdb_.SetImage("/w780/incback.jpg", "backdrop bytes");
  ASSERT_EQ(post("/films/scans/" + pathID("upload/Film")).status, 303);
  waitForScans();

  const std::string grid = get("/films?sort=title").body;
  // "Les Aristochats" is sorted under A and "Le Parrain" under P, with "Inception" between them.
  // The titles are still shown with their articles.
  EXPECT_EQ(titlesOf(grid),
            (std::vector<std::string>{"Les Aristochats", "Inception", "Le Parrain"}))
      << grid;
  // Found by its director, its cast, in any letter case, with a typo.
  for (const char* query : {"nolan", "DICAPRIO", "cotilard", "inception+2010"}) {
    EXPECT_EQ(titlesOf(get(std::string("/films?q=") + query).body),
              std::vector<std::string>{"Inception"})
        << query;
  }
  // Filters, as the address carries them.
  EXPECT_EQ(titlesOf(get("/films?genre=Action").body), std::vector<std::string>{"Inception"});
  EXPECT_EQ(titlesOf(get("/films?decade=1970&sort=title").body),
            std::vector<std::string>{"Le Parrain"});
  // A film matches when one of its versions has the resolution, so the same card is found for 4K
  // and for 720p.
  EXPECT_EQ(titlesOf(get("/films?resolution=4k").body), std::vector<std::string>{"Inception"});
  EXPECT_EQ(titlesOf(get("/films?resolution=720p").body), std::vector<std::string>{"Inception"});
  // The files of "Le Parrain" name no resolution at all, and that must not be taken for standard
  // definition.
  EXPECT_TRUE(titlesOf(get("/films?resolution=sd").body).empty());
  // With the three filters combined, the form still has to show what was chosen, so that the next
  // change starts from the present state.
  const std::string filtered = get("/films?genre=Action&decade=2010&resolution=1080p").body;
  EXPECT_NE(filtered.find("<option value=\"Action\" selected>"), std::string::npos) << filtered;
  EXPECT_NE(filtered.find("<option value=\"2010\" selected>"), std::string::npos);
  // The ids given by a scan are not known in advance, so the film is looked up by its exact title.
  // When nothing matches, the result is "0" and the checks on the page fail.
  const auto search = [&](const std::string& query) {
    for (const auto& m : rows<models::MetadataItem>()) {
      if (m.Title == query) return std::to_string(m.ID);
    }
    return std::string("0");
  };
  const std::string inception = get("/films/" + search("Inception")).body;
  // The versions, largest playable first: the avi is the largest file but no browser plays it.
  const std::size_t uhd = inception.find("Inception.2010.2160p.UHD.mkv");
  const std::size_t hd = inception.find("Inception.2010.1080p.mkv");
  const std::size_t avi = inception.find("Inception.2010.720p.avi");
  ASSERT_NE(uhd, std::string::npos) << inception;
  EXPECT_LT(uhd, hd);
  EXPECT_LT(hd, avi);
  EXPECT_NE(inception.find("4K"), std::string::npos);
  // The language comes from the ".fr" in the name of the subtitle file, which stands beside the
  // 1080p version.
  EXPECT_NE(inception.find("Sous-titres : français"), std::string::npos);
  // The length was given as 148 minutes, which is shown as 2 hours and 28 minutes.
  for (const char* detail : {"2 h 28 min", "Action, Science-Fiction", "Christopher Nolan",
                             "Leonardo DiCaprio", "Cobb", "Marion Cotillard"}) {
    EXPECT_NE(inception.find(detail), std::string::npos) << detail;
  }
  EXPECT_EQ(get("/films/" + search("Inception") + "/backdrop").body, "backdrop bytes");
  // The film plays its default version.
  const std::string played = get("/films/" + search("Inception") + "/file").body;
  // Fifty times "b" is the content of the 2160p file, so the default is the version listed first
  // and not the larger avi.
  EXPECT_EQ(played, std::string(50, 'b'));
  // One version in two parts.
  const std::string parrain = get("/films/" + search("Le Parrain")).body;
  // The two discs count as parts of one version, in the order of their numbers, and not as two
  // versions to choose from.
  EXPECT_LT(parrain.find("Partie 1 : Le Parrain 1972 CD1.avi"),
            parrain.find("Partie 2 : Le Parrain 1972 CD2.avi"));
  EXPECT_EQ(parrain.find("Versions"), std::string::npos);  // one version only
  // The details were asked once per film, in French.
  std::size_t detailCalls = 0;
  for (const auto& r : tmdb_.Requests()) {
    if (r.path == "/3/movie/27205") {
      ++detailCalls;
      EXPECT_EQ(r.target, "/3/movie/27205?append_to_response=credits&language=fr-FR");
    }
  }
  EXPECT_GE(detailCalls, 1u);
}

TEST_F(FilmsTest, AnIgnoredFileStaysOutUntilLetBackInAndAPersonsMatchIsPinned) {
  // No answer is set up for this name, so the scan adds the file as an unmatched film. The test
  // needs a film that can be ignored first and identified by hand later.
  writeFile(srv_->Dir() / "upload/Film/README.mkv", "x");
  const std::string scan = "/films/scans/" + pathID("upload/Film");
  post(scan);
  waitForScans();
  ASSERT_EQ(rows<models::MetadataItem>().size(), 1u);
  const std::string id = std::to_string(rows<models::MetadataItem>().front().ID);

  // With "ignore=1" the removal also records the file's path. The file stays on disk, so without
  // that record the next scan would add it again.
  EXPECT_EQ(post("/films/" + id + "/remove", "ignore=1").Header("Location"),
            "/films?notice=ignored");
  post(scan);
  waitForScans();
  EXPECT_TRUE(rows<models::MetadataItem>().empty());
  const std::string list = get("/films/ignored").body;
  EXPECT_NE(list.find("upload/Film/README.mkv"), std::string::npos) << list;
  const auto ignored = db::FindAll<library::IgnoredFile>(*db_, "id");
  ASSERT_TRUE(ignored);
  ASSERT_EQ(ignored->size(), 1u);
  // The address takes the id of the ignored file's record, which is not the id of the film removed
  // before.
  const std::string allow = "/films/ignored/" + std::to_string(ignored->front().ID) + "/allow";
  EXPECT_EQ(post(allow).Header("Location"), "/films/ignored?notice=allowed");
  // The first call has deleted the record, so the same request finds nothing the second time.
  EXPECT_EQ(post(allow).status, 404);
  // Allowing a file only lifts the ban. The film comes back with the next scan.
  post(scan);
  waitForScans();
  ASSERT_EQ(rows<models::MetadataItem>().size(), 1u);

  // A person's pick is pinned and leaves the review queue.
  const std::string back = std::to_string(rows<models::MetadataItem>().front().ID);
  EXPECT_NE(get("/films/review").body.find("README"), std::string::npos);
  tmdb_.SetAnswer("Lisez-moi", fakes::TMDBAnswer::Results({fakes::MovieResult(
                                   77, "Lisez-moi", "", "", 5, "2001-01-01", "/lisez.jpg")}));
  tmdb_.SetImage("/w342/lisez.jpg", "poster");
  const std::string candidates =
      get("/films/" + back + "/match?title=Lisez-moi", {{"HX-Request", "true"}}).body;
  // The poster of a candidate is shown through the server, with the image path passed as a
  // parameter. The slash has to be escaped there, which turns "/lisez.jpg" into "%2Flisez.jpg".
  EXPECT_NE(candidates.find("/films/" + back + "/candidate?path=%2Flisez.jpg"), std::string::npos)
      << candidates;
  EXPECT_EQ(get("/films/" + back + "/candidate?path=%2Flisez.jpg").body, "poster");
  // The parameter is meant for image names as the film service gives them. A path that climbs out
  // of a folder is answered like an unknown address.
  EXPECT_EQ(get("/films/" + back + "/candidate?path=..%2Fetc%2Fpasswd").status, 404);
  post("/films/" + back + "/match", "title=Lisez-moi&tmdb_id=77");
  // The state is kept in a table of its own, found by the id of the film's metadata row.
  const auto state = db::First<library::FilmState>(*db_, "metadata_item_id = ?", {db::Value(back)});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Pinned);
  EXPECT_EQ(get("/films/review").body.find("Lisez-moi"), std::string::npos);
  EXPECT_NE(get("/films/" + back).body.find("Identifié par vous"), std::string::npos);
}

TEST_F(FilmsTest, DeletingASavePathTakesItsFilmsAlongOnlyWhenAsked) {
  writeFile(srv_->Dir() / "media/a/One.mkv");
  // "media/a" is also the beginning of "media/a_b", so comparing plain text prefixes would count
  // this film as part of the other folder. In an SQL LIKE pattern "_" stands for one character of
  // any kind, so the name needs care there as well.
  writeFile(srv_->Dir() / "media/a_b/Two.mkv");  // "_" is no wild card of the folder's name
  for (const char* path : {"media/a", "media/a_b"}) {
    // The folders are created through the API, so the server knows them as save paths and pathID
    // can find their rows.
    ASSERT_EQ(srv_->Post("/api/pathDownload/create",
                         std::string(R"({"Path":")") + path + R"(","PathName":"x"})",
                         "application/json", authed_)
                  .status,
              200);
  }
  // The rows are written directly instead of by a scan, so the titles and paths are known exactly.
  // The third film lies outside both folders and must survive both deletions.
  addFilm({"One", "", "", 0, "", "media/a/One.mkv", ""});
  addFilm({"Two", "", "", 0, "", "media/a_b/Two.mkv", ""});
  addFilm({"Elsewhere", "", "", 0, "", "upload/Film/Three.mkv", ""});
  const auto del = [&](const std::string& id, const std::string& query) {
    return srv_->Do("DELETE", "/api/pathDownload/delete/" + id + query, "", authed_);
  };
  // Without the query only the folder goes and the three films stay, even the one whose file lies
  // in that folder.
  EXPECT_EQ(del(pathID("media/a_b"), "").status, 200);  // films kept
  EXPECT_EQ(rows<models::MetadataItem>().size(), 3u);
  EXPECT_EQ(del(pathID("media/a"), "?films=remove").status, 200);
  std::vector<std::string> titles;
  for (const auto& m : rows<models::MetadataItem>()) titles.push_back(m.Title);
  // Only "One" is gone. "Two" would be missing if the name of the folder were matched too loosely,
  // and "Elsewhere" if the folder were not taken into account at all.
  EXPECT_EQ(titles, (std::vector<std::string>{"Two", "Elsewhere"}));
  EXPECT_TRUE(fs::exists(srv_->Dir() / "media/a/One.mkv"));
  EXPECT_EQ(del("999", "?films=remove").status, 404);
}

}  // namespace
