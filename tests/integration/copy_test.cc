// A download in the v2 dialect (the default) through the real server: several links added and
// started at once, each copied into its save path and imported into the library, with the
// person told; and a server killed in the middle of a copy, which takes the file up where the
// disk has it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "debridlink/records.h"
#include "download/download_job.h"
#include "platform/http/http.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/fakes/fake_tmdb.h"
#include "tests/integration/fixture.h"
#include "tests/support/linked_account.h"
#include "tests/support/server_db.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Each test drives a running server through its HTTP routes, then compares three records of what
// happened: the job rows in its database, the files under its directory, and the requests and
// bytes logged by the fakes. Copying goes on after the add request is answered, so results are
// polled for with itest::Eventually before they are read. File bytes depend only on their offset,
// which lets expected() rebuild a file to compare with the copy on disk.
constexpr const char* kForm = "application/x-www-form-urlencoded";

class CopyServer : public ::testing::Test {
 protected:
  // The account is written straight into the server's database, so no test has to go through the
  // linking pages first. ASSERT_* cannot stand in a constructor, hence the plain null check.
  CopyServer()
      : srv_(itest::Options{{{"VARNETTO_DEBRIDLINK_SITE_URL", fake_.SiteURL()},
                             {"VARNETTO_DEBRIDLINK_API_URL", fake_.APIURL()},
                             {"VARNETTO_TMDB_URL", tmdb_.URL()},
                             {"VARNETTO_TMDB_TOKEN", "tmdb.token.x"},
                             {"VARNETTO_NOTIFY_URL", told_.SiteURL() + "/ntfy/varnetto"}}}) {
    fake_.SetNewLinkStatus("downloaded");
    fake_.SetNamesFromLinks(true);
    auto db = testsupport::OpenServerDB(srv_);
    if (db != nullptr) testsupport::StoreLinkedAccount(*db, fake_);
  }

  // The links travel in one form field separated by line breaks; QueryEscape keeps those breaks
  // and the URLs' own characters from splitting the form.
  client::Response add(const std::string& links, bool start) {
    return srv_.Post("/api/download/add",
                     "link=" + http::QueryEscape(links) + "&path_id=1" + (start ? "&start=1" : ""),
                     kForm, srv_.Authed());
  }
  // Opens the database afresh on each call. A failed open or query also gives an empty list, so
  // check the count before relying on a loop over the rows.
  std::vector<download::DownloadJob> rows() {
    auto db = testsupport::OpenServerDB(srv_);
    if (db == nullptr) return {};
    auto found = db::FindAll<download::DownloadJob>(*db, "id");
    return found ? *found : std::vector<download::DownloadJob>{};
  }
  // The size comes first: rows() is empty on failure, and a loop over nothing would report
  // success.
  bool allCopied(std::size_t jobs) {
    const auto all = rows();
    if (all.size() != jobs) return false;
    for (const auto& job : all) {
      if (job.CopyState != download::kCopyDone) return false;
    }
    return true;
  }
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string expected(std::int64_t size) {
    std::string bytes;
    for (std::int64_t i = 0; i < size; ++i) bytes += fakes::FakeDebridLink::FileByte(i);
    return bytes;
  }

  // The fakes are declared before srv_ because its options read their URLs, and members are built
  // in declaration order. Destruction runs in reverse, so the fakes outlive the server.
  fakes::FakeDebridLink fake_{fakes::Dialect::V2};
  fakes::FakeDebridLink told_;  // stands in for the notification service: it logs the POSTs
  fakes::FakeTMDB tmdb_;
  itest::Server srv_;
};

TEST_F(CopyServer, TwoLinksAddedTogetherAreEachCopiedAndFoundInTheLibrary) {
  tmdb_.SetAnswer("Alpha", fakes::TMDBAnswer::Results({fakes::MovieResult(11, "Alpha", "Alpha", "",
                                                                          7.0, "2001-01-01", "")}));
  // The accent in "Bêta" matters: the file name has plain "Beta", so finding "Bêta" on /films
  // shows that the title came from this answer.
  tmdb_.SetAnswer("Beta", fakes::TMDBAnswer::Results(
                              {fakes::MovieResult(12, "Bêta", "Beta", "", 6.0, "2002-01-01", "")}));
  fake_.SetNewLinkFile("", 2 << 20);
  // CRLF, an empty line and a trailing LF are mixed here; two jobs must come out, so a blank line
  // may not count as a link.
  const client::Response added = add(
      "https://host.example/a/Alpha.2001.mkv\r\n\r\nhttps://host.example/b/Beta.2002.mkv\n", true);
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(rows().size(), 2u);

  ASSERT_TRUE(itest::Eventually([&] { return allCopied(2); }, seconds(30)));
  for (const auto& job : rows()) {
    SCOPED_TRACE(job.Link);
    EXPECT_EQ(job.Status, "downloaded");
    // allCopied() looks at CopyState alone; this also requires that a job read as done already has
    // its film.
    EXPECT_GT(job.FilmID, 0);
    EXPECT_EQ(job.CopyBytes, 2 << 20);
    EXPECT_EQ(content(srv_.Dir() / job.SavedFile), expected(2 << 20));
  }
  EXPECT_TRUE(fs::exists(srv_.Dir() / "upload/Film/Alpha.2001.mkv"));
  EXPECT_TRUE(fs::exists(srv_.Dir() / "upload/Film/Beta.2002.mkv"));
  const std::string films = srv_.Get("/films", srv_.Authed()).body;
  EXPECT_NE(films.find("Alpha"), std::string::npos);
  EXPECT_NE(films.find("Bêta"), std::string::npos);
  const std::string table = srv_.Get("/api/download/all", srv_.Authed()).body;
  EXPECT_NE(table.find("data-copy=\"done\""), std::string::npos);
  EXPECT_NE(table.find("href=\"/films/"), std::string::npos);
  EXPECT_EQ(table.find("MB/s"), std::string::npos);  // the stored display speed is not shown
  // Without VARNETTO_DEBRIDLINK_REMOVE_DONE the links stay in the person's list at the service.
  EXPECT_EQ(fake_.LinkIDs().size(), 2u);
  ASSERT_TRUE(itest::Eventually([&] { return told_.Count("/ntfy/varnetto") == 2u; }));
  std::vector<std::string> texts;
  for (const auto& r : told_.Requests("/ntfy/varnetto")) texts.push_back(r.body);
  // The two jobs may finish in either order, so the messages are sorted before the comparison.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"« Alpha.2001.mkv » est dans la bibliothèque.",
                                             "« Beta.2002.mkv » est dans la bibliothèque."}));
}

TEST_F(CopyServer, StartingAtOnceWithoutAnAccountAddsAndSaysWhereToLinkOne) {
  {
    auto db = testsupport::OpenServerDB(srv_);
    ASSERT_NE(db, nullptr);
    // "1 = 1" matches every row, which removes the account stored by the constructor.
    ASSERT_TRUE(db::DeleteWhere<debridlink::DebridAccount>(*db, "1 = 1", {}));
  }
  const client::Response added = add("https://host.example/a/x.mkv\nhttps://host.example/y", true);
  ASSERT_EQ(added.status, 200);
  EXPECT_NE(added.body.find("Aucun compte actif"), std::string::npos);
  EXPECT_NE(added.body.find("href=\"/settings#debrid-accounts-box\""), std::string::npos);
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& job : all) EXPECT_EQ(job.Status, "added");
  EXPECT_EQ(fake_.Count("/api/v2/downloader/add"), 0u);
  // Too many links at once are refused whole.
  std::string many;
  // Links 0 to 100 make 101, one over the limit. The row count staying at 2 afterwards shows that
  // the first 100 were not stored either.
  for (int i = 0; i < 101; ++i) many += "https://host.example/" + std::to_string(i) + "\n";
  const client::Response refused = add(many, false);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Trop de liens : 100 au plus par ajout\n");
  EXPECT_EQ(rows().size(), 2u);
}

// kill -9 while the file comes in: the next start takes the part up with a Range from where the
// disk ends, so at most the bytes in flight are fetched twice.
TEST_F(CopyServer, AServerKilledDuringACopyTakesItUpWhereTheDiskEnds) {
  constexpr std::int64_t kSize = 8 << 20;
  fake_.SetNewLinkFile("", kSize);
  fake_.SetServeRate(2 << 20);
  ASSERT_EQ(add("https://host.example/k/Gamma.2003.mkv", true).status, 200);
  const fs::path part = srv_.Dir() / "upload/Film/Gamma.2003.mkv.part";
  ASSERT_TRUE(itest::Eventually(
      [&] {
        // Until the part file exists, file_size returns the largest uintmax_t, which passes the 3
        // MiB test; the !ec read after it is what keeps the poll going.
        std::error_code ec;
        return fs::file_size(part, ec) >= std::uintmax_t{3} << 20 && !ec;
      },
      seconds(20)));
  srv_.Kill();
  // Measured after the kill, when the size no longer grows: with 3200000 bytes on disk, the
  // restarted server must ask for "bytes=3200000-".
  const std::int64_t onDisk = static_cast<std::int64_t>(fs::file_size(part));
  const std::string linkID = fake_.LinkIDs().at(0);
  const std::int64_t servedBefore = fake_.ServedBytes(linkID);
  fake_.SetServeRate(0);

  srv_.Start();
  ASSERT_TRUE(itest::Eventually([&] { return allCopied(1); }, seconds(30)));
  const auto job = rows().at(0);
  EXPECT_GT(job.FilmID, 0);
  EXPECT_EQ(content(srv_.Dir() / job.SavedFile), expected(kSize));
  bool resumed = false;
  // The log also holds the first run's request for this path, so one matching Range among them is
  // enough.
  for (const auto& r : fake_.Requests("/dl/" + linkID)) {
    resumed = resumed || r.header("Range") == "bytes=" + std::to_string(onDisk) + "-";
  }
  EXPECT_TRUE(resumed);
  // The served count spans both runs. With 3.5 MiB served before the kill and 3 MiB on disk, the
  // second run sends 5 MiB: 8.5 less 8 leaves 0.5 MiB sent twice, within the 1 MiB allowed.
  const std::int64_t fetchedAgain = fake_.ServedBytes(linkID) - kSize;
  EXPECT_LE(fetchedAgain, std::int64_t{1} << 20)
      << "served before the kill " << servedBefore << ", on disk " << onDisk;
  EXPECT_EQ(fake_.Count("/api/v2/downloader/add"), 1u);  // the link was not submitted again
}

}  // namespace
