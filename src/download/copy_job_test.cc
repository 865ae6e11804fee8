// The copy of a finished download into its save path: the Range resume of a part on disk, a
// cut connection, an answer of another size, the free space, the retries and their waits, the
// service's 429 with Retry-After, and what a finished copy leaves in the job.

#include "download/copy_job.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "download/download_jobs.h"
#include "download/status_sync.h"
#include "models/models.h"
#include "platform/client/client.h"
#include "platform/sys/sys.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/linked_account.h"

namespace download {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSize = 300000;

std::string expectedBytes(std::int64_t from, std::int64_t to) {
  std::string bytes;
  for (std::int64_t i = from; i < to; ++i) bytes += fakes::FakeDebridLink::FileByte(i);
  return bytes;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client::GlobalInit();
    std::string dirTemplate = (fs::temp_directory_path() / "varnetto-copy-XXXXXX").string();
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    dir_ = dirTemplate;
    fs::create_directories(dir_ / "Film");
    auto opened = db::Open((dir_ / "varnetto_db.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    const Status migrated = db::Migrate(
        *db_, db::SchemasOf<debridlink::DebridAccount, DownloadJob, models::PathDownload>());
    ASSERT_TRUE(migrated) << migrated.error().message;
    models::PathDownload path;
    path.Path = (dir_ / "Film").string();
    path.PathName = "Film";
    ASSERT_TRUE(db::Create(*db_, path));
    pathID_ = path.ID;
    settings_.siteBaseURL = fake_.SiteURL();
    settings_.apiBaseURL = fake_.APIURL();
    settings_.debridLinkDialect = config::DebridLinkDialect::V2;
    fake_.SetNewLinkFile("Le Film (2020).mkv", kSize);
  }
  void TearDown() override {
    jobs_.reset();
    db_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Options whose waits are recorded and take no time, with `attempts` tries in all.
  SyncOptions options(int attempts = 3) {
    auto after = std::make_shared<Aftercare>();
    after->copyFiles = true;
    after->retry.maxAttempts = attempts;
    after->importFile = [this](const std::string& path, std::stop_token) {
      imported_.push_back(path);
      return Result<std::optional<std::int64_t>>(std::optional<std::int64_t>(42));
    };
    SyncOptions o;
    o.after = after;
    o.clock = std::shared_ptr<const tasks::Clock>(std::shared_ptr<void>(), &clock_);
    return o;
  }
  // A job whose link the service has finished, ready to be copied.
  JobRef finishedJob(const SyncOptions& o, std::int64_t announced = kSize) {
    JobRef job = jobs_->AddJob("https://host.example/le-film", pathID_, *db_);
    linkID_ = fake_.AddLinkDirect("https://host.example/le-film", "downloaded");
    debridlink::Link link;
    link.ID = linkID_;
    link.DownloadLink = fake_.SiteURL() + "/dl/" + linkID_;
    link.Name = "Le Film (2020).mkv";
    link.Size = announced;
    job->Update([&](DownloadJob& j) { j.RemoteID = linkID_; });
    EXPECT_TRUE(PrepareCopy(*job, link, *db_, o));
    return job;
  }
  fs::path target() const { return dir_ / "Film" / "Le Film (2020).mkv"; }
  fs::path part() const { return dir_ / "Film" / "Le Film (2020).mkv.part"; }
  std::string url() const { return fake_.SiteURL() + "/dl/" + linkID_; }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests("/dl/" + linkID_)) out.push_back(r.header("Range"));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<db::Db> db_;
  fakes::FakeDebridLink fake_{fakes::Dialect::V2};
  config::Settings settings_;
  std::unique_ptr<JobTable> jobs_ = std::make_unique<JobTable>();
  std::int64_t pathID_ = 0;
  std::string linkID_;
  std::vector<std::string> imported_;
  testsupport::FakeClock clock_;  // records the waits; they take no time
};

// A part on disk is taken up where it ends: only the rest is fetched, and the file is whole.
TEST_F(CopyTest, APartOnDiskIsTakenUpWithARangeAndNeverFetchedAgain) {
  const SyncOptions o = options();
  const JobRef job = finishedJob(o);
  {
    std::ofstream out(part(), std::ios::binary);
    out << expectedBytes(0, 100000);
  }
  CopyFinishedJob(job, nullptr, *db_, o, {});
  const DownloadJob done = job->Get();
  EXPECT_EQ(done.CopyState, kCopyDone);
  EXPECT_EQ(done.CopyBytes, kSize);
  EXPECT_EQ(done.FilmID, 42);
  EXPECT_EQ(done.SavedFile, target().string());
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=100000-"});
  EXPECT_EQ(fake_.ServedBytes(linkID_), kSize - 100000);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(contentOf(target()), expectedBytes(0, kSize));
  EXPECT_EQ(imported_, std::vector<std::string>{target().string()});
  // The link stays at the service unless asked otherwise.
  EXPECT_EQ(fake_.LinkIDs().size(), 1u);
}

// A connection cut in the middle is a fault: noted, waited for, taken up from the cut.
TEST_F(CopyTest, ACutConnectionIsTriedAgainFromWhereItEnded) {
  const SyncOptions o = options();
  const JobRef job = finishedJob(o);
  fake_.CutNextFile(150000);
  CopyFinishedJob(job, nullptr, *db_, o, {});
  const DownloadJob done = job->Get();
  EXPECT_EQ(done.CopyState, kCopyDone);
  EXPECT_EQ(contentOf(target()), expectedBytes(0, kSize));
  const auto asked = ranges();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "");
  EXPECT_TRUE(asked[1].starts_with("bytes=")) << asked[1];
  EXPECT_EQ(fake_.ServedBytes(linkID_), kSize);  // nothing fetched twice
  EXPECT_NE(done.Attempts.find("Essai 1 : "), std::string::npos) << done.Attempts;
  EXPECT_EQ(clock_.Waits().size(), 1u);
}

// An answer longer than announced is not the file: the copy fails and nothing is renamed.
TEST_F(CopyTest, AFileOfAnotherSizeFailsTheCopy) {
  const SyncOptions o = options();
  const JobRef job = finishedJob(o, kSize - 1000);
  CopyFinishedJob(job, nullptr, *db_, o, {});
  const DownloadJob failed = job->Get();
  EXPECT_EQ(failed.CopyState, kCopyFailed);
  EXPECT_NE(failed.CopyError.find("Debrid-Link en annonçait 299000"), std::string::npos)
      << failed.CopyError;
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(imported_.empty());
  EXPECT_TRUE(clock_.Waits().empty());  // not tried again
}

// Without room for what is missing, nothing is fetched and the reason names the folder.
TEST_F(CopyTest, WithoutRoomTheCopyFailsAtOnceNamingFolderFreeAndNeeded) {
  const SyncOptions o = options();
  const std::int64_t huge = std::int64_t{1} << 60;
  const JobRef job = finishedJob(o, huge);
  CopyFinishedJob(job, nullptr, *db_, o, {});
  const DownloadJob failed = job->Get();
  EXPECT_EQ(failed.CopyState, kCopyFailed);
  const std::string folder = (dir_ / "Film").string();
  EXPECT_TRUE(failed.CopyError.starts_with("Espace insuffisant dans « Film » (" + folder + ") : "))
      << failed.CopyError;
  EXPECT_NE(failed.CopyError.find(" libres, 1073741824 Go nécessaires"), std::string::npos)
      << failed.CopyError;
  EXPECT_TRUE(fake_.Requests("/dl/" + linkID_).empty());
  EXPECT_EQ(NoSpaceMessage("Film", "upload/Film", 1288490189, 2147483648),
            "Espace insuffisant dans « Film » (upload/Film) : 1,2 Go libres, 2 Go nécessaires");
}

// The file server's refusals: a fault is tried again (a 429 after its Retry-After), a refusal
// fails at once, and the tries are bounded.
TEST_F(CopyTest, RetriesFollowTheAnswer) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeDebridLink&, const std::string& path)> arrange;
    int attempts;
    std::string_view state;
    std::vector<std::chrono::milliseconds> waits;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"503 then 429 with Retry-After 7",
       [](auto& f, const std::string& p) {
         f.FailNext(p, 503, "busy");
         f.FailNextRetryAfter(p, 429, 7);
       },
       3,
       kCopyDone,
       {milliseconds(2000), milliseconds(7000)}},
      {"404 fails at once",
       [](auto& f, const std::string& p) { f.FailNext(p, 404, "gone"); },
       3,
       kCopyFailed,
       {}},
      {"503 every time, two tries",
       [](auto& f, const std::string& p) {
         for (int i = 0; i < 3; ++i) f.FailNext(p, 503, "busy");
       },
       2,
       kCopyFailed,
       {milliseconds(2000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.ClearWaits();
    std::error_code ignored;
    fs::remove(target(), ignored);
    fs::remove(part(), ignored);
    const SyncOptions o = options(c.attempts);
    const JobRef job = finishedJob(o);
    c.arrange(fake_, "/dl/" + linkID_);
    CopyFinishedJob(job, nullptr, *db_, o, {});
    const DownloadJob after = job->Get();
    EXPECT_EQ(after.CopyState, c.state) << after.CopyError;
    EXPECT_EQ(clock_.Waits(), c.waits);
    fake_.ClearAnswers();
  }
}

// The service's own 429 on the listing is waited out as its Retry-After says, and noted.
TEST_F(CopyTest, AListingRefusedWith429IsTriedAgainAfterItsRetryAfter) {
  SyncOptions o = options();
  debridlink::Client client = debridlink::NewClient(*db_, settings_);
  client.SetAccount(testsupport::StoreLinkedAccount(*db_, fake_));
  fake_.SetNewLinkStatus("downloaded");
  const JobRef job = jobs_->AddJob("https://host.example/le-film", pathID_, *db_);
  fake_.FailNextRetryAfter("/api/v2/downloader/list", 429, 11);
  startDownload(job, job->Get().Link, std::move(client), *db_, o, jobs_->BackgroundTasks(), {});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && job->Get().CopyState != kCopyDone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return job->Get().CopyState == kCopyDone;
  }()) << job->Get().CopyError
       << job->Get().ErrorMsg;
  const DownloadJob done = job->Get();
  EXPECT_EQ(done.Status, "downloaded");
  EXPECT_TRUE(done.Attempts.starts_with("Essai 1 : ")) << done.Attempts;
  EXPECT_NE(done.Attempts.find("nouvel essai dans 11 s"), std::string::npos) << done.Attempts;
  const auto waits = clock_.Waits();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(11000));
}

// A complete copy the library does not take is "copied", never "done": the file stays in its
// folder, the job says in French that it is not in the library and why, and so does the
// notification.
TEST_F(CopyTest, ACopyTheLibraryDoesNotTakeSaysSoAndIsNotDone) {
  using Answer = Result<std::optional<std::int64_t>>;
  struct Case {
    std::string name;
    Answer answer;
    std::string why;
  };
  const Case cases[] = {
      {"not a film", Answer(std::optional<std::int64_t>()),
       "la bibliothèque n'y reconnaît pas de film"},
      {"the import failed",
       Answer(Fail(ErrorCode::Upstream, "la recherche du film n'a pas pu être faite")),
       "la recherche du film n'a pas pu être faite"},
  };
  const std::string notAdded = "Copié dans le dossier, mais pas ajouté à la bibliothèque : ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(target(), ignored);
    SyncOptions o = options();
    auto after = std::make_shared<Aftercare>(*o.after);
    after->importFile = [&c](const std::string&, std::stop_token) { return c.answer; };
    o.after = after;
    const JobRef job = finishedJob(o);
    CopyFinishedJob(job, nullptr, *db_, o, {});
    const DownloadJob copied = job->Get();
    EXPECT_EQ(copied.CopyState, kCopyCopied);
    EXPECT_EQ(copied.FilmID, 0);
    EXPECT_TRUE(copied.CopyError.starts_with(notAdded + c.why)) << copied.CopyError;
    EXPECT_EQ(contentOf(target()), expectedBytes(0, kSize));
    // The row says the same after a restart.
    const auto row =
        db::First<DownloadJob>(*db_, "id = ?", {db::Value(static_cast<std::int64_t>(copied.ID))});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->CopyState, kCopyCopied);
    EXPECT_EQ(row->CopyError, copied.CopyError);
  }
}

// A pause stops the copy where it is, leaving its part; the resume takes the part up with a
// Range from its end (no account needed), and the file comes out whole.
TEST_F(CopyTest, APausedCopyStopsAndTheResumeTakesThePartUp) {
  const SyncOptions o = options();
  const JobRef job = finishedJob(o);
  job->Update([](DownloadJob& j) { j.Status = "downloaded"; });
  const std::string id = JobKey(job->Get());
  fake_.SetServeRate(std::int64_t{64} << 10);
  std::jthread copy([&](std::stop_token stop) { CopyFinishedJob(job, nullptr, *db_, o, stop); });
  const auto partHolds = [&](std::uintmax_t bytes) {
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::file_size(part(), ec) >= bytes && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(partHolds(std::uintmax_t{64} << 10));
  jobs_->PauseJob(id, *db_);
  copy.join();  // the pause alone ends it, long before the whole file could have come
  const DownloadJob paused = job->Get();
  EXPECT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.CopyState, kCopyCopying);
  EXPECT_TRUE(JobTable::IsPausedCopy(paused));
  const auto onDisk = static_cast<std::int64_t>(fs::file_size(part()));
  EXPECT_LT(onDisk, kSize);
  EXPECT_EQ(paused.CopyBytes, onDisk);
  EXPECT_FALSE(fs::exists(target()));
  const auto row =
      db::First<DownloadJob>(*db_, "id = ?", {db::Value(static_cast<std::int64_t>(paused.ID))});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "paused");  // a restart keeps it paused

  fake_.SetServeRate(0);
  jobs_->ResumeJob(id, std::nullopt, *db_, o);
  for (int i = 0; i < 2000 && job->Get().CopyState != kCopyDone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const DownloadJob done = job->Get();
  EXPECT_EQ(done.CopyState, kCopyDone) << done.CopyError;
  EXPECT_EQ(done.Status, "downloaded");
  EXPECT_EQ(contentOf(target()), expectedBytes(0, kSize));
  const auto asked = ranges();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "bytes=" + std::to_string(onDisk) + "-");
}

// The process ended between the rename and the import: the next start imports the file as it
// is, asking nothing of the file server.
TEST_F(CopyTest, ACopyRenamedButNotImportedIsImportedWithoutFetchingAgain) {
  const SyncOptions o = options();
  const JobRef job = finishedJob(o);
  job->Update([](DownloadJob& j) { j.CopyState = std::string(kCopyCopying); });
  {
    std::ofstream out(target(), std::ios::binary);
    out << expectedBytes(0, kSize);
  }
  CopyFinishedJob(job, nullptr, *db_, o, {});
  EXPECT_EQ(job->Get().CopyState, kCopyDone);
  EXPECT_EQ(job->Get().FilmID, 42);
  EXPECT_TRUE(fake_.Requests("/dl/" + linkID_).empty());
  EXPECT_EQ(imported_, std::vector<std::string>{target().string()});
}

// A file server that sends as fast as the copy's socket takes it, counting what reached the
// copy's side (what it sent less what its own kernel still holds).
class FloodServer {
 public:
  explicit FloodServer(std::int64_t size) : size_(size) {
    listener_ = sys::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  FloodServer(const FloodServer&) = delete;
  FloodServer& operator=(const FloodServer&) = delete;
  // Wakes an accept still waiting; the thread is then joined.
  ~FloodServer() {
    thread_.request_stop();
    ::shutdown(listener_.get(), SHUT_RDWR);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }
  std::int64_t Delivered() const { return delivered_.load(); }
  // Whether nothing more went out for a while: the copy's socket is full.
  bool Stuck() const { return stuck_.load(); }

 private:
  void serve(std::stop_token stop) {
    sys::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    char head[4096];
    (void)::recv(conn.get(), head, sizeof head, 0);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
    (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    const std::string block(std::size_t{64} << 10, 'x');
    while (!stop.stop_requested() && sent_.load() < size_) {
      pollfd ready{conn.get(), POLLOUT, 0};
      // Half a second without room for a byte: the reader's socket holds all it will hold.
      if (::poll(&ready, 1, 500) == 0) {
        int queued = 0;  // sent but not yet acknowledged by the reader's side
        if (::ioctl(conn.get(), SIOCOUTQ, &queued) != 0) return;
        delivered_ = sent_.load() - queued;
        stuck_ = true;
        continue;
      }
      const auto n = ::send(conn.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent_ += n;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
  }

  std::int64_t size_;
  sys::Fd listener_;
  int port_ = 0;
  std::atomic<std::int64_t> sent_{0};
  std::atomic<std::int64_t> delivered_{0};
  std::atomic<bool> stuck_{false};
  std::jthread thread_;
};

// What a kill -9 would lose of a copy is what came in but is not on disk: the copy's socket
// takes in less than 1 MB ahead of the disk, even once the transfer has run fast for a while
// (the kernel grows a socket's buffer left to itself to tens of megabytes).
TEST_F(CopyTest, LessThanOneMegabyteComesInAheadOfTheDisk) {
  constexpr std::int64_t kFlood = std::int64_t{1} << 30;
  FloodServer server(kFlood);
  std::int64_t heldAtDisk = 0;
  std::int64_t ahead = -1;
  const auto progress = [&](std::int64_t onDisk) {
    if (onDisk < (std::int64_t{64} << 20)) return true;  // fast, so the buffer would grow
    // The disk stops here while the server sends what the socket still takes.
    heldAtDisk = onDisk;
    for (int i = 0; i < 2000 && !server.Stuck(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ahead = server.Delivered() - heldAtDisk;
    return false;
  };
  const FetchOutcome outcome = FetchPart(server.URL(), part(), kFlood, progress, {});
  EXPECT_EQ(outcome.kind, FetchOutcome::Kind::Stopped) << outcome.reason;
  ASSERT_TRUE(server.Stuck());
  EXPECT_GT(ahead, 0);
  EXPECT_LT(ahead, 1000 * 1000) << "on disk " << heldAtDisk;
}

TEST(RetryWait, DoublesFromTheFirstWaitAndHonoursRetryAfterWithinBounds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const RetryPolicy policy{5, milliseconds(2000), milliseconds(10000)};
  struct Case {
    int next;
    std::optional<seconds> retryAfter;
    milliseconds wait;
  };
  const Case cases[] = {
      {2, std::nullopt, milliseconds(2000)},
      {3, std::nullopt, milliseconds(4000)},
      {4, std::nullopt, milliseconds(8000)},
      {5, std::nullopt, milliseconds(10000)},
      {2, seconds(30), milliseconds(30000)},
      {2, seconds(999999), std::chrono::duration_cast<milliseconds>(kLongestRetryAfter)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(RetryWait(policy, c.next, c.retryAfter), c.wait);
  }
}

TEST(SafeFileName, KeepsTheLastElementWithoutWhatAPathCouldAbuse) {
  struct Case {
    std::string_view given, safe;
  };
  const Case cases[] = {{"Le Film (2020).mkv", "Le Film (2020).mkv"},
                        {"../../etc/passwd", "passwd"},
                        {"a\\b\\c.mkv", "c.mkv"},
                        {"..", "telechargement-7"},
                        {".hidden.mkv", "hidden.mkv"},
                        {"bad\nname\x01.mkv", "badname.mkv"},
                        {"", "telechargement-7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(SafeFileName(c.given, 7), c.safe);
  }
}

}  // namespace
}  // namespace download
