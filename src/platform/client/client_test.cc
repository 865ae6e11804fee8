/*
 * Runs client::Do against real loopback sockets and checks both ends of the exchange: the exact
 * bytes that go out and the Response or error that comes back. A Peer listens on a free port,
 * serves one connection on its own thread and hands over the captured request under a mutex and
 * condition variable. A test therefore needs a call that connects, made before asking for the
 * request or running beside it. Bad headers and a stop requested beforehand are tested without a
 * Peer, since Do returns before connecting.
 */
#include "platform/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A one-connection loopback peer: it reads one request (head and Content-Length body), keeps
// it for the test, and answers with a canned text, or never answers when `answer` is empty.
class Peer {
 public:
  // The port in `addr` stays 0, so the kernel picks a free one and getsockname reads it back.
  // Connections queue from listen onwards, so a client may connect before serveOne reaches accept.
  // The thread starts last because serveOne uses listener_ at once.
  explicit Peer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~Peer() {
    done_ = true;
    // Joined before the listener is closed, since serveOne may still be polling that descriptor.
    // The wait is short even when no client came: readable looks at done_ again after each 20 ms
    // poll.
    thread_.join();
    ::close(listener_);
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request as received, once it is whole.
  std::string Received() {
    // Waits without a time limit, so some client must connect or the test hangs. whole_ is also
    // set when the client hangs up early, in which case the text is only what had arrived.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return whole_; });
    return received_;
  }

 private:
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!done_) {
      // A hang-up or socket error counts as readable too; the read that follows then returns 0 or
      // less and ends the caller's loop.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  static bool complete(const std::string& data) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const std::size_t at = data.find("Content-Length: ");
    // A match after `end` lies in the body and is ignored. The name with its colon and space is 16
    // characters, and stoul stops at the line's CR. For "Content-Length: 3" the request is
    // complete 3 bytes after the 4-byte blank-line mark; without the field, the head alone is
    // enough.
    if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
    return data.size() >= end + 4 + length;
  }
  void serveOne() {
    if (!readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::string data;
    char buf[4096];
    while (!complete(data) && readable(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The block releases the lock before notify_all, so a woken Received does not find the mutex
      // still held.
      std::lock_guard lock(mu_);
      received_ = data;
      whole_ = true;
    }
    cv_.notify_all();
    if (!answer_.empty()) {
      (void)::write(fd, answer_.data(), answer_.size());
    } else {
      // The connection stays open and unanswered, so the client can end only by its time limit or
      // its stop token. Its close makes read return 0; done_ ends the loop otherwise.
      while (readable(fd)) {
        if (::read(fd, buf, sizeof buf) <= 0) break;  // the client gave up
      }
    }
    ::close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the peer's thread without mu_, hence atomic.
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool whole_ = false;
  std::string received_;
  std::thread thread_;
};

// The extra spaces around "spaced" check that header values are trimmed, and the body is exactly
// the 7 bytes announced.
const char kOK[] =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Thing:  spaced \r\n"
    "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}";

TEST(ClientDo, SendsExactlyWhatTheCallerGives) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string requestLine;
    std::string contentLength;  // "" when none is expected
  };
  const Case cases[] = {
      {"POST", R"({"x":1})", "POST /api/x?q=1 HTTP/1.1", "Content-Length: 7\r\n"},
      {"POST", std::nullopt, "POST /api/x?q=1 HTTP/1.1", "Content-Length: 0\r\n"},
      {"GET", std::nullopt, "GET /api/x?q=1 HTTP/1.1", ""},
      {"DELETE", std::nullopt, "DELETE /api/x?q=1 HTTP/1.1", ""},
      {"PUT", "a=b", "PUT /api/x?q=1 HTTP/1.1", "Content-Length: 3\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Peer peer(kOK);
    client::Request req;
    req.method = c.method;
    req.url = peer.URL("/api/x?q=1");
    req.headers = {
        {"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
    req.body = c.body;
    auto res = client::Do(req);
    ASSERT_TRUE(res) << res.error().message;
    const std::string got = peer.Received();
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    const std::string port = req.url.substr(17, req.url.find('/', 17) - 17);
    // Compares the whole head, so any header curl added by itself would fail the test. Host comes
    // first, then the caller's fields in their order, then Content-Length; the empty X-Empty must
    // still go out as a bare name and colon.
    EXPECT_EQ(head, c.requestLine + "\r\nHost: 127.0.0.1:" + port +
                        "\r\nAuthorization: Bearer abc\r\nContent-Type: application/json\r\n"
                        "X-Empty:\r\n" +
                        c.contentLength + "\r\n");
    EXPECT_EQ(got.substr(head.size()), c.body.value_or(""));
  }
}

TEST(ClientDo, NoDefaultContentTypeOnABody) {
  Peer peer(kOK);
  auto res = client::Do({"POST", peer.URL("/"), {}, "k=v"});
  ASSERT_TRUE(res) << res.error().message;
  const std::string got = peer.Received();
  EXPECT_EQ(got.find("Content-Type"), std::string::npos) << got;
  EXPECT_EQ(got.find("Accept"), std::string::npos) << got;
  EXPECT_EQ(got.find("Expect"), std::string::npos) << got;
}

TEST(ClientDo, ReadsStatusHeadersAndBody) {
  Peer peer(kOK);
  auto res = client::Do({"GET", peer.URL("/"), {}, std::nullopt});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"a\":1}");
  EXPECT_EQ(res->Header("content-type"), "application/json");
  EXPECT_EQ(res->Header("X-THING"), "spaced");
  EXPECT_EQ(res->Header("Missing"), "");
}

// Following the redirect would take a second connection, which the peer never accepts.
TEST(ClientDo, DoesNotFollowRedirects) {
  Peer peer(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  auto res = client::Do({"GET", peer.URL("/"), {}, std::nullopt});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/elsewhere");
}

TEST(ClientDo, TransportFailuresAreUpstreamErrors) {
  int port = 0;
  {
    Peer closed(kOK);  // learn a free port, then let it close
    port = std::stoi(closed.URL("").substr(17));
    // This success shows that the port did answer, so the refusal after the block comes from the
    // listener having been closed.
    auto res = client::Do({"GET", closed.URL("/"), {}, std::nullopt});
    ASSERT_TRUE(res);
  }
  // Three different failures share one code: a refused connection, a scheme outside the
  // "http,https" list given to curl, and text that curl cannot use as an address.
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(port) + "/",
                              "file:///etc/passwd", "not a url"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto res = client::Do({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, ErrorCode::Upstream);
    EXPECT_FALSE(res.error().message.empty());
  }
}

// An announced length lets curl refuse the answer from its head, while the other two long bodies
// must be caught as they arrive. The chunk size 1388 is hexadecimal for 5000. A body of exactly
// 1000 bytes passes because the bound is inclusive.
TEST(ClientDo, AnAnswerBodyOverTheBoundIsAnUpstreamError) {
  const std::string big(5000, 'x');
  const std::string exact(1000, 'x');
  struct Case {
    std::string name, answer;
    bool ok;
  };
  const Case cases[] = {
      {"announced length over the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + big, false},
      {"body until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "1388\r\n" +
           big + "\r\n0\r\n\r\n",
       false},
      {"exactly the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + exact, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.answer);
    client::Request req{"GET", peer.URL("/"), {}, std::nullopt};
    req.maxBodyBytes = 1000;
    auto res = client::Do(req);
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, exact);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, ErrorCode::Upstream);
    EXPECT_EQ(res.error().message, "client: answer larger than 1000 bytes");
  }
}

// Do builds the header list before it connects, so nothing needs to listen on port 1. The Invalid
// code proves that order: a failed connection would give Upstream.
TEST(ClientDo, RefusesHeadersThatWouldSplitTheRequest) {
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "v\r\nInjected: 1"}, {"X-A\r\nB", "v"}, {"", "v"}, {"X:A", "v"}};
  for (const auto& h : bad) {
    SCOPED_TRACE(h.first + "=" + h.second);
    auto res = client::Do({"GET", "http://127.0.0.1:1/", {h}, std::nullopt});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, ErrorCode::Invalid);
  }
}

TEST(ClientDo, TimeLimitEndsASilentExchange) {
  Peer silent("");
  client::Request req{"GET", silent.URL("/"), {}, std::nullopt};
  req.timeout = std::chrono::milliseconds(100);
  auto res = client::Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, ErrorCode::Upstream);
}

TEST(ClientDo, StopTokenCancels) {
  {
    std::stop_source before;
    before.request_stop();
    auto res = client::Do({"GET", "http://127.0.0.1:1/", {}, std::nullopt}, before.get_token());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, ErrorCode::Cancelled);
    EXPECT_EQ(res.error().message, "context canceled");
  }
  Peer silent("");
  // The second case stops an exchange already under way. Waiting for Received puts the stop after
  // the request has gone out, so it is curl's progress callback that notices it and not the check
  // at the start of Do.
  std::stop_source during;
  std::thread canceller([&] {
    (void)silent.Received();  // the request is out; the peer never answers
    during.request_stop();
  });
  auto res = client::Do({"GET", silent.URL("/"), {}, std::nullopt}, during.get_token());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(res.error().message, "context canceled");
}

}  // namespace
