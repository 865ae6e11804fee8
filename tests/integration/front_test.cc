// The HTTP front under hostile clients: malformed, oversized, slow and crowding input, each
// answered (or cut off) on its own connection while the next client is served as usual.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // only a hang ever waits this long

// A raw loopback connection to the server under test, from 127.0.0.`host`.
class RawConn {
 public:
  explicit RawConn(int port, int host = 1) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(host - 1));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 &&
                 (host == 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  // Sends what it can; false once the server has closed its side.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads one answer's head and its Content-Length body; the status, or 0 when the server
  // closed (or said nothing within the patience).
  int ReadStatus() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return 0;
    }
    const std::string head = in_.substr(0, headEnd + 4);
    lastHead_ = head;
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (in_.size() < headEnd + 4 + length) {
      if (!fill(deadline)) return 0;
    }
    in_.erase(0, headEnd + 4 + length);
    return head.rfind("HTTP/1.", 0) == 0 ? std::stoi(head.substr(9, 3)) : 0;
  }
  // The head of the answer ReadStatus read last.
  const std::string& LastHead() const { return lastHead_; }
  // True once `needle` has arrived.
  bool ReadUntil(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (in_.find(needle) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    return true;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string in_;
  std::string lastHead_;
};

// A fresh client's plain page request; the status it gets.
int freshLogin(int port) {
  RawConn c(port);
  if (!c.Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 0;
  return c.ReadStatus();
}

std::string repeated(std::string_view piece, int times, std::string_view separator) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += piece;
    out += std::to_string(i);
  }
  return out;
}

// Enough descriptors for the crowd of this test binary itself.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The fields every answer carries, the server's own refusals included.
void expectSecurityHeaders(const std::string& head) {
  for (const char* field :
       {"X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: same-origin\r\n",
        "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"}) {
    EXPECT_NE(head.find(field), std::string::npos) << field << "\n" << head;
  }
}

TEST(Front, EveryBadInputIsAnsweredAndTheNextClientServed) {
  itest::Server srv;
  // A logged-in client may send bodies up to the body limit; others far less.
  const std::string cookie = "Cookie: " + srv.LoginCookie() + "\r\n";
  struct Case {
    std::string name;
    std::string input;
    int status;  // 0: the connection just closes
  };
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string deepJSON = std::string(30 << 20, '[');
  const Case cases[] = {
      // Large but within the head limit: served as usual.
      {"one header value of 65,600 bytes", get + "X-Big: " + std::string(65600, 'a') + "\r\n\r\n",
       200},
      {"a Cookie of 10,000 pairs",
       "GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + repeated("k", 10000, "; ") +
           "=v\r\n\r\n",
       401},
      {"an If-None-Match of 10,000 entries",
       "GET /templates/assets/vendor/htmx.min.js HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " +
           repeated("\"e", 10000, "\", ") + "\"\r\n\r\n",
       200},
      {"a head over the limit", get + "X-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"many fields over the limit",
       get + repeated("X-F", 60000, ": 1234567890\r\n") + ": 1\r\n\r\n", 431},
      {"a body over the limit",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
           "Content-Length: 40000000\r\n\r\n",
       413},
      {"a chunked body over the limit",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
           "Transfer-Encoding: chunked\r\n\r\n3000000\r\n",
       413},
      {"a body over the limit of a client without a session",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n", 413},
      {"a chunked body over the limit of a client with a forged session",
       "POST /api/download/add HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: token=a.b.c\r\n"
       "Transfer-Encoding: chunked\r\n\r\n10000\r\n" +
           std::string(0x10000, 'x') + "\r\n10\r\n",
       413},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"a bad chunk size",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"length and chunking together",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two different lengths",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: "
       "4\r\n\r\nabcd",
       400},
      {"no Host", "GET /login HTTP/1.1\r\n\r\n", 400},
      {"a bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"the authority form", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n", 400},
      {"a gzip transfer coding",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
      {"gzip before chunked",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n0\r\n\r\n",
       501},
      {"HTTP/2.0", "GET /login HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"HTTP/1.2", "GET /login HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"a malformed version", "GET /login HTTP/1.x\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"an unknown expectation",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: tea\r\nContent-Length: 1\r\n\r\nx",
       417},
      {"a head that stops half-way", get + "X-Partial: ", 408},
      {"a body that stops half-way",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"email\":",
       408},
      {"30 MB of nested JSON arrays to the login",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(deepJSON.size()) +
           "\r\n\r\n" + deepJSON,
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Connected());
    // The server may answer and close before it has read everything.
    std::thread sender([&] { conn.Send(c.input); });
    EXPECT_EQ(conn.ReadStatus(), c.status);
    if (c.status != 0) expectSecurityHeaders(conn.LastHead());
    sender.join();
    EXPECT_EQ(freshLogin(srv.Port()), 200);
  }
  EXPECT_TRUE(srv.Running());
}

// The request bodies all connections hold at once stay within the budget: a body with no room
// is refused at once (503, Retry-After), the rest of the server goes on, and the room comes back
// when a request is answered or its client leaves.
TEST(Front, BodiesTogetherStayWithinTheBodyBudget) {
  itest::Server srv(itest::Options{.env = {{"VARNETTO_BODY_MEMORY", "4"}}});
  const std::string cookie = srv.LoginCookie();
  constexpr std::size_t kBody = 1536 << 10;  // two fit in 4 MB, a third does not
  // A logged-in upload that waits for "100 Continue" (its body admitted, and charged whole) or
  // the refusal; the status it got.
  auto startUpload = [&](RawConn& conn) {
    if (!conn.Send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                   "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kBody) +
                   "\r\n\r\n"))
      return 0;
    return conn.ReadStatus();
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    auto conn = std::make_unique<RawConn>(srv.Port());
    const int status = startUpload(*conn);
    if (i < 2) {
      ASSERT_EQ(status, 100);
      ASSERT_TRUE(conn->Send(std::string(kBody / 2, 'x')));  // and holds the rest back
      held.push_back(std::move(conn));
      continue;
    }
    ASSERT_EQ(status, 503);
    EXPECT_NE(conn->LastHead().find("\r\nRetry-After: 10\r\n"), std::string::npos);
    EXPECT_NE(conn->LastHead().find("\r\nConnection: close\r\n"), std::string::npos);
    expectSecurityHeaders(conn->LastHead());
  }
  // Everyone else is served: a page, and a small body in the room left.
  EXPECT_EQ(freshLogin(srv.Port()), 200);
  RawConn login(srv.Port());
  const std::string credentials = R"({"email":"a@b.c","password":"no"})";
  ASSERT_TRUE(
      login.Send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " +
                 std::to_string(credentials.size()) + "\r\n\r\n" + credentials));
  EXPECT_EQ(login.ReadStatus(), 401);

  // An upload that ends is answered, and its room goes to the next.
  ASSERT_TRUE(held[0]->Send(std::string(kBody - kBody / 2, 'x')));
  const int answered = held[0]->ReadStatus();
  EXPECT_NE(answered, 0);
  EXPECT_NE(answered, 503);
  auto admittedOnce = [&] {
    auto conn = std::make_unique<RawConn>(srv.Port());
    if (startUpload(*conn) != 100) return false;
    held[0] = std::move(conn);
    return true;
  };
  EXPECT_TRUE(itest::Eventually(admittedOnce, 10s));
  // So does the room of a client that leaves mid-body.
  held[1].reset();
  auto admitted = [&] {
    auto conn = std::make_unique<RawConn>(srv.Port());
    return startUpload(*conn) == 100;
  };
  EXPECT_TRUE(itest::Eventually(admitted, 10s));
  EXPECT_TRUE(srv.Running());
}

// Anonymous crowds cannot hold the body budget: a declared length holds nothing until its bytes
// arrive, what arrives stays within the anonymous part of the budget and its address's share,
// and a logged-in upload is admitted and answered meanwhile.
TEST(Front, ALoggedInUploadGetsThroughWhileAnonymousCrowdsHoldBodies) {
  raiseDescriptorLimit();
  // 4 MB: anonymous bodies hold 512 KB of it at most, those of one address 64 KB.
  itest::Server srv(itest::Options{.env = {{"VARNETTO_BODY_MEMORY", "4"}}});
  const std::string cookie = srv.LoginCookie();
  auto head = [](std::size_t length, const std::string& cookie) {
    return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
           "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t kAnonymous = 64 << 10;
  // 200 connections from one address declare 64 KB each and send nothing: every one is
  // admitted, and they hold nothing (charged in advance, 64 of them held the whole budget).
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(std::make_unique<RawConn>(srv.Port(), 2));
    ASSERT_TRUE(crowd.back()->Send(head(kAnonymous, "")));
    ASSERT_EQ(crowd.back()->ReadStatus(), 100) << i;
  }
  const std::string credentials = R"({"email":"a@b.c","password":"no"})";
  RawConn login(srv.Port(), 2);
  ASSERT_TRUE(login.Send(head(credentials.size(), "")));
  ASSERT_EQ(login.ReadStatus(), 100);
  ASSERT_TRUE(login.Send(credentials));
  EXPECT_EQ(login.ReadStatus(), 401);

  // Then eight more addresses send two bodies each but their last byte: 64 KB each address,
  // the whole anonymous part. Each sender's bytes are all read (its address left with at most
  // one byte of room) before the next one starts, so that two of one address never split its
  // share between them and are both refused.
  auto refused = [&](int host, std::size_t length) {
    RawConn probe(srv.Port(), host);
    return probe.Send(head(length, "")) && probe.ReadStatus() == 503;
  };
  for (int host = 3; host < 11; ++host) {
    for (int i = 0; i < 2; ++i) {
      crowd.push_back(std::make_unique<RawConn>(srv.Port(), host));
      ASSERT_TRUE(crowd.back()->Send(head(kAnonymous, "")));
      const int status = crowd.back()->ReadStatus();
      ASSERT_TRUE(status == 100 || status == 503) << status;
      if (status != 100) continue;
      crowd.back()->Send(std::string(kAnonymous - 1, '['));
      ASSERT_TRUE(itest::Eventually([&] { return refused(host, 2); }, 10s));
    }
  }
  // The anonymous part is full: the crowd's addresses find no room. A login from an address
  // that holds nothing is still read and answered, from the reserve, again and again.
  EXPECT_TRUE(refused(3, 2));
  for (int host = 50; host < 53; ++host) {
    SCOPED_TRACE(host);
    RawConn fresh(srv.Port(), host);
    ASSERT_TRUE(fresh.Send(head(credentials.size(), "")));
    ASSERT_EQ(fresh.ReadStatus(), 100);
    ASSERT_TRUE(fresh.Send(credentials));
    EXPECT_EQ(fresh.ReadStatus(), 401);
  }

  // A logged-in upload of 3 MB is admitted and read whole: the login answers it.
  constexpr std::size_t kUpload = 3 << 20;
  RawConn upload(srv.Port(), 2);
  ASSERT_TRUE(upload.Send(head(kUpload, cookie)));
  ASSERT_EQ(upload.ReadStatus(), 100);
  ASSERT_TRUE(upload.Send(std::string(kUpload, '[')));
  EXPECT_EQ(upload.ReadStatus(), 401);
  EXPECT_TRUE(srv.Running());
}

// A token whose session has ended (a logout, a password change, the twentieth newer login) is
// no better than none: its body is anonymous, however valid its signature.
TEST(Front, AnEndedSessionGetsNoSignedInBodyAllowance) {
  itest::Server srv(itest::Options{.env = {{"VARNETTO_BODY_MEMORY", "4"}}});
  const std::string cookie = srv.LoginCookie();
  auto startUpload = [&](const std::string& cookie) {
    RawConn conn(srv.Port());
    if (!conn.Send("POST /api/download/add HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                   "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(1 << 20) +
                   "\r\n\r\n"))
      return 0;
    return conn.ReadStatus();
  };
  EXPECT_EQ(startUpload(cookie), 100);
  const client::Response out =
      srv.Post("/logout", "", "application/x-www-form-urlencoded", {{"Cookie", cookie}});
  ASSERT_EQ(out.status, 303);
  EXPECT_EQ(startUpload(cookie), 413);
}

// A name rebound to our address (DNS rebinding) reaches nothing; IP literals, localhost and the
// listed names do. Two Host fields, or one that is no host, are malformed.
TEST(Front, OnlyKnownHostNamesAreServed) {
  itest::Server srv(
      itest::Options{.env = {{"VARNETTO_ALLOWED_HOSTS", "films.example.org, NAS.lan"}}});
  struct Case {
    std::string hostFields;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: localhost:" + std::to_string(srv.Port()) + "\r\n", 200},
      {"Host: [::1]\r\n", 200},
      {"Host: films.example.org\r\n", 200},
      {"Host: nas.lan:4000\r\n", 200},
      {"Host: rebound.attacker.example\r\n", 421},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
      {"Host: 127.0.0.1\r\nHost: rebound.attacker.example\r\n", 400},
      {"Host: a b\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostFields);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send("GET /login HTTP/1.1\r\n" + c.hostFields + "\r\n"));
    EXPECT_EQ(conn.ReadStatus(), c.status);
    expectSecurityHeaders(conn.LastHead());
    if (c.status == 421) {
      EXPECT_NE(conn.LastHead().find("Content-Type: text/plain"), std::string::npos);
    }
  }
  EXPECT_EQ(freshLogin(srv.Port()), 200);
}

TEST(Front, AnswersAFreshClientWhileACrowdIdlesAndTrickles) {
  raiseDescriptorLimit();
  itest::Server srv;
  constexpr int kEach = 600;  // together beyond the 1,024 threads of a thread-per-client server
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < kEach; ++i) {
    // A kept-alive client after one answer, and one sending its head a few bytes at a time.
    auto idle = std::make_unique<RawConn>(srv.Port());
    auto slow = std::make_unique<RawConn>(srv.Port());
    ASSERT_TRUE(idle->Connected() && slow->Connected());
    ASSERT_TRUE(idle->Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(slow->Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    crowd.push_back(std::move(idle));
    crowd.push_back(std::move(slow));
  }
  for (int i = 0; i < 2 * kEach; i += 2) ASSERT_EQ(crowd[i]->ReadStatus(), 200);
  for (int i = 1; i < 2 * kEach; i += 2) ASSERT_TRUE(crowd[i]->Send("a"));
  EXPECT_EQ(freshLogin(srv.Port()), 200);
  // The kept-alive ones are still there for their next request.
  ASSERT_TRUE(crowd[0]->Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(crowd[0]->ReadStatus(), 200);
}

// The shipped vendor files are precompressed by set-up (brotli and gzip) and kept a week; pages
// over 1 KB are compressed as they go out; ranges always come from the file itself.
TEST(Front, CompressionAndCacheLifetimes) {
  itest::Server srv;
  struct Case {
    std::string request;
    int status;
    std::vector<std::string> inHead;
    std::vector<std::string> notInHead;
  };
  const std::string css =
      "GET /templates/assets/vendor/bulma.min.css HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {css + "Accept-Encoding: gzip, br\r\n\r\n",
       200,
       {"Content-Encoding: br", "Vary: Accept-Encoding", "Cache-Control: public, max-age=604800",
        "Content-Type: text/css"},
       {}},
      {css + "Accept-Encoding: gzip\r\n\r\n",
       200,
       {"Content-Encoding: gzip", "Vary: Accept-Encoding", "Content-Type: text/css"},
       {}},
      {css + "\r\n", 200, {"Vary: Accept-Encoding", "Content-Length: "}, {"Content-Encoding"}},
      {css + "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n\r\n",
       206,
       {"Content-Range: bytes 0-9/", "Content-Length: 10"},
       {"Content-Encoding"}},
      {"GET /templates/assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n",
       200,
       {"Cache-Control: no-cache", "Last-Modified: "},
       {}},
      {"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n",
       200,
       {"Content-Encoding: gzip", "Vary: Accept-Encoding", "Content-Type: text/html"},
       {}},
      {"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       200,
       {"Vary: Accept-Encoding"},
       {"Content-Encoding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.ReadStatus(), c.status);
    for (const auto& text : c.inHead) {
      EXPECT_NE(conn.LastHead().find(text), std::string::npos) << text << "\n" << conn.LastHead();
    }
    for (const auto& text : c.notInHead) {
      EXPECT_EQ(conn.LastHead().find(text), std::string::npos) << text << "\n" << conn.LastHead();
    }
  }
}

TEST(Front, ManyOpenStreamsLeaveRoomForFreshClientsAndEndWithTheirClients) {
  itest::Server srv;
  const std::string cookie = srv.LoginCookie();
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<RawConn>(srv.Port()));
    ASSERT_TRUE(streams.back()->Send(
        "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"));
  }
  for (auto& stream : streams) ASSERT_TRUE(stream->ReadUntil("text/event-stream"));
  EXPECT_EQ(freshLogin(srv.Port()), 200);
  EXPECT_TRUE(streams.front()->ReadUntil("data: <p>Message #2</p>"));
  streams.clear();
  EXPECT_TRUE(itest::Eventually(
      [&] {
        const std::string err = srv.Stderr();
        int ended = 0;
        for (std::size_t at = err.find("Client déconnecté"); at != std::string::npos;
             at = err.find("Client déconnecté", at + 1)) {
          ++ended;
        }
        return ended == 50;
      },
      10s));
}

}  // namespace
