// The graceful stop: SIGTERM (or SIGINT) closes the listener, lets the request under way finish
// with its answer, ends the event streams and the account-linking polls, checkpoints and closes
// the database and exits 0 with "server stopped"; a second signal ends the process at once. The
// bounds are checked only as "ended before a generous deadline".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/client/client.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kDeviceCodePath = "/api/oauth/device/code";
// Far above the 10 s drain and the 5 s of the tasks: only a stop that hangs misses it.
constexpr seconds kExitDeadline{40};

// A blocking loopback connection whose reads give up after 30 s.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval patience{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // True once `needle` has arrived.
  bool ReadUntil(const std::string& needle) {
    while (in_.find(needle) == std::string::npos) {
      if (read() <= 0) return false;
    }
    return true;
  }
  // True when the server closes the connection (false: an error or 30 s of silence).
  bool ReadToEnd() {
    ssize_t n;
    while ((n = read()) > 0) {
    }
    return n == 0;
  }

 private:
  ssize_t read() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  int fd_;
  bool connected_ = false;
  std::string in_;
};

class GracefulStop : public ::testing::Test {
 protected:
  GracefulStop()
      : srv_(itest::Options{{{"VARNETTO_DEBRIDLINK_SITE_URL", fake_.SiteURL()},
                             {"VARNETTO_DEBRIDLINK_API_URL", fake_.APIURL()},
                             {"VARNETTO_DEBRIDLINK_DIALECT", "described"}}}) {
    authed_ = srv_.Authed();
  }
  ~GracefulStop() override { fake_.Release(); }

  // The settings form that links an account: its handler waits on the service's device code,
  // which the fake holds, so the request stays under way as long as the test wants.
  client::Request linkRequest() {
    client::Request request;
    request.method = "POST";
    request.url = srv_.BaseURL() + "/roroderevoer/settings";
    request.headers = authed_;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = "username=alice&password=secret";
    request.timeout = seconds(60);
    return request;
  }

  bool refusesConnections() {
    return itest::Eventually([&] { return !Conn(srv_.Port()).Connected(); }, seconds(20));
  }

  fakes::FakeDebridLink fake_;  // declared first: outlives the server that talks to it
  itest::Server srv_;
  itest::Headers authed_;
};

TEST_F(GracefulStop, ARequestUnderWayGetsItsAnswerNewConnectionsAreRefusedAndItExitsZero) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    if (signo == SIGINT) srv_.Start();
    const std::size_t before = fake_.Count(kDeviceCodePath);
    fake_.Hold(kDeviceCodePath);
    std::optional<Result<client::Response>> answer;
    std::thread slow([&] { answer = client::Do(linkRequest()); });
    ASSERT_TRUE(itest::Eventually([&] { return fake_.Count(kDeviceCodePath) > before; }));

    srv_.Signal(signo);
    EXPECT_TRUE(refusesConnections());
    fake_.Release();
    slow.join();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(*answer) << answer->error().message;
    EXPECT_EQ((*answer)->status, 200);
    EXPECT_NE((*answer)->body.find("id=\"user-code\">USER-"), std::string::npos) << (*answer)->body;

    EXPECT_EQ(srv_.WaitForExit(kExitDeadline), std::optional<int>(0));
    EXPECT_NE(srv_.Stdout().find("server stopped\n"), std::string::npos);
    // The log was folded into the database file: nothing is left for the next start to read.
    std::error_code ec;
    const auto walSize = fs::file_size(srv_.Dir() / "varnetto_db.db-wal", ec);
    EXPECT_TRUE(ec || walSize == 0) << walSize;
    // And the database was closed for real, once the linking task the held request started had
    // ended: the last connection to close removes the log and its index.
    EXPECT_FALSE(fs::exists(srv_.Dir() / "varnetto_db.db-wal"));
    EXPECT_FALSE(fs::exists(srv_.Dir() / "varnetto_db.db-shm"));
  }
  // The next start finds everything the first run stored.
  srv_.Start();
  EXPECT_EQ(srv_.Get("/dashboard", authed_).status, 200);
}

TEST_F(GracefulStop, ASecondSignalEndsTheProcessAtOnce) {
  fake_.Hold(kDeviceCodePath);
  std::thread slow([&] { (void)client::Do(linkRequest()); });
  ASSERT_TRUE(itest::Eventually([&] { return fake_.Count(kDeviceCodePath) > 0; }));
  srv_.Signal(SIGTERM);
  ASSERT_TRUE(refusesConnections());
  srv_.Signal(SIGTERM);
  // Ended by the signal itself, while the held request was still under way (a drain would
  // have waited for it and exited 0).
  EXPECT_EQ(srv_.WaitForExit(kExitDeadline), std::optional<int>(128 + SIGTERM));
  EXPECT_EQ(srv_.Stdout().find("server stopped"), std::string::npos);
  fake_.Release();
  slow.join();
}

TEST_F(GracefulStop, AnOpenEventStreamEnds) {
  Conn stream(srv_.Port());
  ASSERT_TRUE(stream.Connected());
  ASSERT_TRUE(stream.Send(
      "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + authed_.front().second + "\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("data:"));
  srv_.Signal(SIGTERM);
  EXPECT_TRUE(stream.ReadToEnd());
  EXPECT_EQ(srv_.WaitForExit(kExitDeadline), std::optional<int>(0));
  EXPECT_NE(srv_.Stdout().find("server stopped\n"), std::string::npos);
}

}  // namespace
