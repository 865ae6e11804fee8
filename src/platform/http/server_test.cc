#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/fileserver.h"
#include "platform/http/gunzip_testing.h"
#include "platform/http/router.h"
#include "platform/http/socket.h"

namespace http {
namespace {

namespace bh = boost::beast::http;
using internal::Clock;
using Response = bh::response<bh::string_body>;

constexpr auto kPatience = std::chrono::seconds(10);  // only a hang ever waits this long

// Polls `pred` until it holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = Clock::now() + kPatience;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A raw client connection to the loopback server.
class Conn {
 public:
  explicit Conn(int port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), reader_(fd_.get()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  void Send(std::string_view data) { ASSERT_TRUE(TrySend(data)); }
  bool TrySend(std::string_view data) { return internal::SendAll(fd_.get(), data); }
  // Reads one answer; `head` answers have no body.
  Response Read(bool head = false) {
    bh::response_parser<bh::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    reader_.SetDeadline(Clock::now() + kPatience);
    boost::beast::error_code ec;
    bh::read(reader_, buffer_, parser, ec);
    if (ec) throw std::runtime_error("read failed: " + ec.message());
    return parser.release();
  }
  // Raw bytes up to and including `needle`.
  std::string ReadUntil(std::string_view needle) {
    reader_.SetDeadline(Clock::now() + kPatience);
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (const auto at = have.find(needle); at != std::string_view::npos) {
        std::string out(have.substr(0, at + needle.size()));
        buffer_.consume(out.size());
        return out;
      }
      boost::beast::error_code ec;
      const std::size_t n = reader_.read_some(buffer_.prepare(4096), ec);
      if (ec) throw std::runtime_error("read failed: " + ec.message());
      buffer_.commit(n);
    }
  }
  // True when the server closes the connection without sending anything more.
  bool ClosedQuietly() {
    reader_.SetDeadline(Clock::now() + kPatience);
    boost::beast::error_code ec;
    const std::size_t n = reader_.read_some(buffer_.prepare(4096), ec);
    buffer_.commit(n);
    return n == 0 && buffer_.size() == 0 && ec != boost::beast::error::timeout;
  }
  void Close() { fd_.reset(); }
  // True when the server sends something within `ms` milliseconds.
  bool AnswersWithin(int ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

 private:
  internal::Fd fd_;
  internal::SocketReader reader_;
  boost::beast::flat_buffer buffer_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.Handle("/hello",
                   [](ResponseWriter& w, Request&) { w.Write("<html><b>hi</b></html>"); });
    routes_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.path + " raw=" + r.rawPath + " q=" + r.QueryValue("q") +
              " f=" + r.FormValue("f") + " body=" + std::to_string(r.body.size()));
    });
    routes_.Handle("/boom", [](ResponseWriter& w, Request&) {
      w.Header().Set("X-Before", "1");
      throw std::runtime_error("handler exploded");
    });
    routes_.Handle("/big", [](ResponseWriter& w, Request&) {
      const std::string block(1000, 'x');
      for (int i = 0; i < 200; ++i) w.Write(block);
    });
    routes_.Handle("/wait", [this](ResponseWriter&, Request& r) {
      started_ = true;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      stopped_ =
          cv.wait_for(lock, r.stop, kPatience, [] { return false; }) || r.stop.stop_requested();
      finished_ = true;
    });
    routes_.Handle("/stream", [this](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Write("data: 1\n\n");
      w.Flush();
      eventually([&] { return release_.load() || r.stop.stop_requested(); });
      w.Write("data: 2\n\n");
    });
    server_ = std::make_unique<Server>(routes_.AsHandler());
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
    EXPECT_FALSE(served_);
    EXPECT_EQ(served_.error().message, "http: Server closed");
    server_.reset();
  }

  Router routes_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread serving_;
  Status served_;
  std::atomic<bool> started_{false}, stopped_{false}, finished_{false}, release_{false};
};

TEST_F(ServerTest, KeepAliveAnswersWithLengthDateAndSniffedType) {
  Conn c(port_);
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?q=a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response first = c.Read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "<html><b>hi</b></html>");
  EXPECT_EQ(first[bh::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(first[bh::field::content_length], "22");
  EXPECT_FALSE(first[bh::field::date].empty());
  const Response second = c.Read();
  EXPECT_EQ(second.body(), "GET /echo raw= q=a b f= body=0");
  EXPECT_TRUE(second.keep_alive());
}

TEST_F(ServerTest, RequestTargetsAndForms) {
  struct Case {
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "GET /echo raw= q= f= body=0"},
      {"GET /ec%68o?q=1&q=2 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /echo raw=/ec%68o q=1 f= body=0"},
      {"POST /echo?f=query HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\n"
       "Content-Length: 7\r\n\r\nf=body+",
       "POST /echo raw= q= f=body  body=7"},
      {"POST /echo?f=query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n3\r\nf=c\r\n0\r\n\r\n",
       "POST /echo raw= q= f=c body=3"},
      {"DELETE /echo?f=query HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\nf=b",
       "DELETE /echo raw= q= f=query body=3"},
      {"GET http://example.com/echo?q=abs HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /echo raw= q=abs f= body=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Conn conn(port_);
    conn.Send(c.request);
    const Response res = conn.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST_F(ServerTest, HeadSendsHeadersOnly) {
  Conn c(port_);
  c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response head = c.Read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bh::field::content_length], "22");
  EXPECT_EQ(head[bh::field::content_type], "text/html; charset=utf-8");
  // Had the HEAD answer carried a body, this answer would not parse.
  const Response get = c.Read();
  EXPECT_EQ(get.body(), "<html><b>hi</b></html>");
}

TEST_F(ServerTest, LargeAnswerWithoutLengthIsChunked) {
  Conn c(port_);
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response res = c.Read();
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), std::string(200000, 'x'));
  EXPECT_EQ(res[bh::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(ServerTest, ThrowingHandlerClosesOnlyItsConnection) {
  Conn other(port_);
  testing::internal::CaptureStderr();
  Conn c(port_);
  c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  const bool quiet = c.ClosedQuietly();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(quiet);
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("handler exploded"), std::string::npos) << log;
  other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.Read().result_int(), 200);
  Conn fresh(port_);
  fresh.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fresh.Read().result_int(), 200);
}

TEST_F(ServerTest, BadRequestsGetClientErrors) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"oversized head",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"oversized body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n", 413},
      {"garbage", "HELLO THERE\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"unknown expectation",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: tea\r\nContent-Length: 1\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    // The server may answer and close before it has read everything.
    std::thread sender([&] { conn.TrySend(c.request); });
    const Response res = conn.Read();
    sender.join();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.keep_alive());
  }
  Conn after(port_);
  after.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.Read().result_int(), 200);
}

TEST_F(ServerTest, StopTokenFiresWhenTheClientGoesAway) {
  Conn c(port_);
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started_.load(); }));
  c.Close();
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  EXPECT_TRUE(stopped_);
}

TEST_F(ServerTest, PipelinedRequestDoesNotCountAsDisconnect) {
  Conn c(port_);
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = c.ReadUntil("data: 1\n\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  release_ = true;
  const std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("data: 2"), std::string::npos);
  EXPECT_EQ(c.Read().result_int(), 200);
}

TEST_F(ServerTest, FlushSendsBeforeTheHandlerEnds) {
  Conn c(port_);
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first event arrives while the handler still waits for release_.
  const std::string first = c.ReadUntil("data: 1\n\n");
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  release_ = true;
  EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("data: 2\n\n"), std::string::npos);
}

TEST_F(ServerTest, Http10AndConnectionClose) {
  struct Case {
    const char* request;
    bool keepAlive;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.0\r\n\r\n", false},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Conn conn(port_);
    conn.Send(c.request);
    const Response res = conn.Read();
    EXPECT_EQ(res.body(), "<html><b>hi</b></html>");
    EXPECT_EQ(res.keep_alive(), c.keepAlive);
    if (!c.keepAlive) {
      EXPECT_TRUE(conn.ClosedQuietly());
    }
  }
}

TEST_F(ServerTest, ExpectContinue) {
  Conn c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.Read().body(), "POST /echo raw= q= f= body=3");
}

TEST_F(ServerTest, SecondListenerOnTheSamePortFails) {
  Server other([](ResponseWriter&, Request&) {});
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  auto port = other.Listen(address);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, "listen tcp " + address + ": bind: address already in use");
}

TEST(ServerLifetime, DestructorEndsOpenConnections) {
  std::atomic<bool> sawStop{false};
  auto server = std::make_unique<Server>([&](ResponseWriter& w, Request& r) {
    w.Write("x");
    w.Flush();
    eventually([&] { return r.stop.stop_requested(); });
    sawStop = r.stop.stop_requested();
  });
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server->Serve(); });
  Conn idle(*port);
  Conn busy(*port);
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  busy.ReadUntil("x");
  server->Shutdown();
  serving.join();
  server.reset();  // returns only once both connections have ended
  EXPECT_TRUE(sawStop);
}

// The drain of a stop: a cut-off handler that ends when told to stop is waited for; one that
// ignores its stop is given up on after the cut-off, and the drain says so.
TEST(ServerLifetime, ADrainGivesUpOnAHandlerThatIgnoresItsStop) {
  struct Case {
    const char* name;
    bool heedsStop;
    bool drained;
  };
  for (const Case& c :
       {Case{"heeds its stop", true, true}, Case{"ignores its stop", false, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> started{false}, released{false};
    auto server = std::make_unique<Server>([&](ResponseWriter& w, Request& r) {
      started = true;
      eventually([&] { return released.load() || (c.heedsStop && r.stop.stop_requested()); });
      w.Write("late");
    });
    auto port = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(port);
    std::thread serving([&] { (void)server->Serve(); });
    Conn busy(*port);
    busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    const auto cutOff = c.heedsStop ? kPatience : std::chrono::milliseconds(50);
    EXPECT_EQ(server->Drain(std::chrono::milliseconds(10), cutOff), c.drained);
    released = true;
    serving.join();
    server.reset();  // every handler has returned by now
  }
}

// A connection whose handler answered and whose client has said nothing since is idle, though
// the event loop hears of the answer only when it next looks at the connection: a drain closes
// it at once, and near the bound it is evicted in the order of its answer, the oldest first.
TEST(ServerLifetime, ConnectionsAnsweredOnHandlerThreadsAreIdleSinceTheirAnswer) {
  ServerOptions options;
  options.maxConnections = 4;
  options.loopThreads = 1;
  // One handler thread: each answer's hand-back is over before the next handler starts.
  options.handlerRunners = 1;
  options.maxHandlerThreads = 1;
  auto server = std::make_unique<Server>(
      [](ResponseWriter& w, Request& r) { w.Write("<p>" + r.path + "</p>"); }, options);
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server->Serve(); });
  std::vector<std::unique_ptr<Conn>> conns;
  conns.reserve(3);
  for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<Conn>(*port));
  // Answered from the newest connection to the oldest: the newest has been idle longest.
  for (int i = 2; i >= 0; --i) {
    conns[i]->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conns[i]->Read().body(), "<p>/" + std::to_string(i) + "</p>");
  }
  Conn fourth(*port);
  fourth.Send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fourth.Read().body(), "<p>/3</p>");
  EXPECT_TRUE(conns[2]->ClosedQuietly());
  conns[1]->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conns[1]->Read().body(), "<p>/again</p>");
  // The drain's grace is far longer than a client here waits: only a connection closed at once
  // is seen closing.
  std::thread draining([&] { EXPECT_TRUE(server->Drain(std::chrono::minutes(5), kPatience)); });
  EXPECT_TRUE(conns[0]->ClosedQuietly());
  EXPECT_TRUE(conns[1]->ClosedQuietly());
  EXPECT_TRUE(fourth.ClosedQuietly());
  draining.join();
  serving.join();
}

// A server of `handler` on a loopback port, answering on a handler thread, on the event loop
// itself (`onLoop`), or as `placement` says; shut down at the end of the scope.
class ServingOn {
 public:
  ServingOn(const Handler& handler, bool onLoop)
      : ServingOn(handler, onLoop ? Placement::kLoop : Placement::kThread) {}
  ServingOn(const Handler& handler, Placement placement) : server_(handler, optionsFor(placement)) {
    auto port = server_.Listen("127.0.0.1:0");
    if (!port) throw std::runtime_error(port.error().message);
    port_ = *port;
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ServingOn() {
    server_.Shutdown();
    serving_.join();
  }
  ServingOn(const ServingOn&) = delete;
  ServingOn& operator=(const ServingOn&) = delete;
  int Port() const { return port_; }

 private:
  static ServerOptions optionsFor(Placement placement) {
    ServerOptions options;
    options.placement = [placement](const Request&) { return placement; };
    return options;
  }
  Server server_;
  int port_ = 0;
  std::thread serving_;
};

// Files go out with sendfile(2), from a handler thread and from the event loop alike; a whole
// text answer over the threshold is gzipped for a client that takes it.
TEST(ServerBodies, FilesAndCompressedAnswersArriveIntact) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("server_bodies_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
  std::ofstream(dir / "big.txt", std::ios::binary) << big;
  const std::string page = "<!doctype html><p>" + std::string(5000, 'x') + "</p>";
  const Handler files = FileServer("/f/", dir.string(), {});
  const Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/page") return (void)w.Write(page);
    if (r.path == "/small") return (void)w.Write("<p>small</p>");
    files(w, r);
  };
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "on the event loop" : "on a handler thread");
    const ServingOn serving(handler, onLoop);
    {
      Conn c(serving.Port());
      c.Send(
          "GET /f/big.txt HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /f/big.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=100000-100009\r\n\r\n"
          "GET /page HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate\r\n\r\n"
          "GET /page HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /small HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
      const Response whole = c.Read();
      EXPECT_EQ(whole.body(), big);
      const Response range = c.Read();
      EXPECT_EQ(range.result_int(), 206);
      EXPECT_EQ(range.body(), big.substr(100000, 10));
      const Response packed = c.Read();
      EXPECT_EQ(packed[bh::field::content_encoding], "gzip");
      EXPECT_EQ(packed[bh::field::vary], "Accept-Encoding");
      EXPECT_LT(packed.body().size(), page.size());
      EXPECT_EQ(internal::Gunzip(packed.body()), page);
      const Response plain = c.Read();
      EXPECT_EQ(plain[bh::field::content_encoding], "");
      EXPECT_EQ(plain[bh::field::vary], "Accept-Encoding");
      EXPECT_EQ(plain.body(), page);
      const Response small = c.Read();
      EXPECT_EQ(small[bh::field::content_encoding], "");
      EXPECT_EQ(small.body(), "<p>small</p>");
    }
  }
  std::filesystem::remove_all(dir);
}

// The fields of an answer in order, its Date aside (it may tick between two answers), and its
// body.
std::string withoutDate(const Response& answer) {
  std::string out = std::to_string(answer.result_int()) + "\n";
  for (const auto& field : answer) {
    if (field.name() == bh::field::date) continue;
    out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
  }
  return out + answer.body();
}

// A file kept in memory leaves as the same bytes as when it is read from the disk, on the event
// loop and on a handler thread, with keep-alive, HTTP/1.0, HEAD and a gzip copy.
TEST(ServerBodies, KeptFilesLeaveAsFromTheDisk) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("server_kept_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "app.js", std::ios::binary) << "console.log('kept');\n"
                                                  << std::string(6000, '/');
  std::ofstream(dir / "lib.js", std::ios::binary) << "var lib = 1;";
  std::ofstream(dir / "lib.js.gz", std::ios::binary) << "GZIPPED-BYTES";
  FileServerOptions fromDisk;
  fromDisk.inMemory.totalBytes = 0;
  FileServerOptions keptAtOnce;
  keptAtOnce.inMemory.settle = std::chrono::milliseconds(0);
  const Handler disk = FileServer("/disk/", dir.string(), fromDisk);
  const Handler kept = FileServer("/kept/", dir.string(), keptAtOnce);
  const Handler handler = [&](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    (r.path.starts_with("/disk/") ? disk : kept)(w, r);
  };
  struct Case {
    const char* name;
    std::string request;  // with "{}" where the prefix goes
    bool head;
  };
  const Case cases[] = {
      {"keep-alive", "GET /{}/app.js HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"HEAD", "HEAD /{}/app.js HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"gzip copy", "GET /{}/lib.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n", false},
      {"HTTP/1.0 keep-alive", "GET /{}/lib.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.0", "GET /{}/app.js HTTP/1.0\r\n\r\n", false},
      {"close", "GET /{}/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
  };
  for (const bool onLoop : {false, true}) {
    const ServingOn serving(handler, onLoop);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(onLoop ? "on the event loop: " : "on a handler thread: ") + c.name);
      auto ask = [&](const char* prefix) {
        std::string request = c.request;
        request.replace(request.find("{}"), 2, prefix);
        Conn conn(serving.Port());
        conn.Send(request);
        return withoutDate(conn.Read(c.head));
      };
      const std::string expected = ask("disk");
      (void)ask("kept");  // read from the disk, and kept
      EXPECT_EQ(ask("kept"), expected);
    }
  }
  std::filesystem::remove_all(dir);
}

// Deadlines run from the start of what they bound: bytes trickling in never extend them.
TEST(ServerLimits, DeadlinesCannotBeStretchedByTrickling) {
  ServerOptions options;
  options.headTimeout = std::chrono::milliseconds(400);
  options.idleTimeout = std::chrono::milliseconds(400);
  options.bodyRateWindow = std::chrono::milliseconds(1000);
  options.bodyMinBytes = 100;
  Server server([](ResponseWriter& w, Request& r) { w.Write("<p>" + r.body + "</p>"); }, options);
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server.Serve(); });
  struct Case {
    const char* name;
    std::string start;
    std::string trickle;   // sent a byte every 50 ms until the server answers or closes
    int status;            // 0: closed without an answer
    int answersFirst = 0;  // answers to whole requests in `start`, read before the trickle
  };
  const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: x\r\n", std::string(200, 'X'), 408},
      {"body below the minimum rate", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       std::string(1000, 'b'), 408},
      {"idle", "", "", 0},
      // The handler's answer is the last the loop hears of this connection until its deadline.
      {"idle after an answer", whole, "", 0, 1},
      // The start of a next head came with the first request, read ahead while it was handled.
      {"head read ahead behind an answer", whole + "GET / HTTP/1.1\r\nHost: x\r\n",
       std::string(200, 'X'), 408, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(*port);
    conn.Send(c.start);
    for (int i = 0; i < c.answersFirst; ++i) EXPECT_EQ(conn.Read().body(), "<p></p>");
    for (const char byte : c.trickle) {
      if (conn.AnswersWithin(50)) break;
      if (!conn.TrySend(std::string_view(&byte, 1))) break;
    }
    if (c.status == 0) {
      EXPECT_TRUE(conn.ClosedQuietly());
    } else {
      EXPECT_EQ(conn.Read().result_int(), c.status);
    }
  }
  // A body that keeps the rate is read to its end, however long it takes in all.
  Conn steady(*port);
  steady.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1200\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    steady.Send(std::string(200, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(steady.Read().body(), "<p>" + std::string(1200, 'b') + "</p>");
  server.Shutdown();
  serving.join();
}

TEST(ServerLimits, NearTheBoundTheIdlestGoFirstAndAtItClientsWait) {
  ServerOptions options;
  options.maxConnections = 4;
  options.loopThreads = 1;
  std::atomic<int> holding{0};
  auto server = std::make_unique<Server>(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          eventually([&] { return r.stop.stop_requested(); });
        }
        w.Write("<p>ok</p>");
      },
      options);
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server->Serve(); });
  {
    // Three kept-alive connections, idle from oldest to newest.
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(std::make_unique<Conn>(*port));
      conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(conns.back()->Read().body(), "<p>ok</p>");
    }
    // The fourth reaches the bound: the longest idle one is closed to make room.
    conns.push_back(std::make_unique<Conn>(*port));
    conns[3]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conns[3]->Read().body(), "<p>ok</p>");
    EXPECT_TRUE(conns[0]->ClosedQuietly());
    // With every connection busy, none is idle: a new client waits in the backlog until one
    // of them ends.
    for (int i = 1; i <= 3; ++i) conns[i]->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return holding == 3; }));
    conns[0] = std::make_unique<Conn>(*port);
    conns[0]->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return holding == 4; }));
    Conn waiting(*port);
    waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(waiting.AnswersWithin(300));
    conns[2]->Close();
    EXPECT_EQ(waiting.Read().body(), "<p>ok</p>");
  }
  server->Shutdown();
  serving.join();
}

// More clients than handler runners, each sending a row of requests at once on one kept-alive
// connection: every client gets every answer, in the order it asked. Handlers that block (here
// until their client leaves) do not hold up the others, and each one's stop token fires when
// its client goes.
TEST(ServerHandlers, ManyPipelinedClientsAreAnsweredInOrderPastBlockedHandlers) {
  ServerOptions options;
  options.handlerRunners = 2;
  std::atomic<int> holding{0}, stopped{0};
  auto server = std::make_unique<Server>(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          if (eventually([&] { return r.stop.stop_requested(); })) ++stopped;
          return;
        }
        w.Header().Set("Content-Type", "text/plain");
        w.Write(r.QueryValue("n"));
      },
      options);
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::thread serving([&] { (void)server->Serve(); });
  {
    std::vector<std::unique_ptr<Conn>> holders;
    for (int i = 0; i < 3; ++i) {
      holders.push_back(std::make_unique<Conn>(*port));
      holders.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return holding == 3; }));
    constexpr int kClients = 24, kEach = 8;
    std::vector<std::thread> clients;
    std::atomic<int> inOrder{0};
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Conn conn(*port);
        std::string row;
        for (int i = 0; i < kEach; ++i) {
          row += "GET /n?n=" + std::to_string(c) + "-" + std::to_string(i) +
                 " HTTP/1.1\r\nHost: x\r\n\r\n";
        }
        conn.Send(row);
        bool ok = true;
        for (int i = 0; i < kEach; ++i) {
          const std::string want = std::to_string(c) + "-" + std::to_string(i);
          const std::string got = conn.Read().body();
          if (got != want) {
            ADD_FAILURE() << "client " << c << " answer " << i << ": " << got;
            ok = false;
          }
        }
        if (ok) ++inOrder;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(inOrder.load(), kClients);
    for (auto& h : holders) h->Close();
    EXPECT_TRUE(eventually([&] { return stopped == 3; }));
  }
  server->Shutdown();
  serving.join();
}

// A handler tried on the event loop answers there from memory, or hands over (here: every path
// but "/memory"), writing half an answer first. What its loop run wrote, head fields included,
// never leaves; a handed-over request is answered by its run on a handler thread, in order.
Handler triedOnTheLoop(std::atomic<int>& loopRuns, std::atomic<int>& threadRuns) {
  return [&loopRuns, &threadRuns](ResponseWriter& w, Request& r) {
    if (!w.OnLoop()) {
      ++threadRuns;
      w.Header().Set("Content-Type", "text/plain");
      w.Write("thread " + r.method + " " + r.path + " " + r.body);
      return;
    }
    ++loopRuns;
    w.Header().Set("X-Loop", "1");
    if (r.path == "/memory") {
      w.Write("loop " + r.path);
      return;
    }
    w.Write("half an answer");
    w.HandOver();
  };
}

TEST(ServerPlacement, TriedOnTheLoopAnswersThereOrHandsOver) {
  std::atomic<int> loopRuns{0}, threadRuns{0};
  const ServingOn serving(triedOnTheLoop(loopRuns, threadRuns), Placement::kTry);
  Conn c(serving.Port());
  c.Send(
      "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /db HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /db HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /db HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response memory = c.Read();
  EXPECT_EQ(memory.body(), "loop /memory");
  EXPECT_EQ(memory["X-Loop"], "1");
  const Response read = c.Read();
  EXPECT_EQ(read.body(), "thread GET /db ");
  EXPECT_EQ(read["X-Loop"], "");
  EXPECT_EQ(read[bh::field::content_type], "text/plain");
  const Response head = c.Read(true);
  EXPECT_EQ(head[bh::field::content_length],
            std::to_string(std::string("thread HEAD /db ").size()));
  EXPECT_EQ(head["X-Loop"], "");
  EXPECT_EQ(c.Read().body(), "thread POST /db abc");
  EXPECT_EQ(c.Read().body(), "loop /memory");
  EXPECT_EQ(loopRuns.load(), 5);
  EXPECT_EQ(threadRuns.load(), 3);
  // The connection goes on as usual after either.
  c.Send("GET /db HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "thread GET /db ");
  EXPECT_TRUE(c.ClosedQuietly());
}

// Many clients at once, each request answered on the loop or handed over by turns: every answer
// is its own request's (run under ThreadSanitizer with the other tests of threads).
TEST(ServerPlacement, ClientsAtOnceGetTheirOwnAnswersWhereverMade) {
  std::atomic<int> loopRuns{0}, threadRuns{0};
  const ServingOn serving(triedOnTheLoop(loopRuns, threadRuns), Placement::kTry);
  constexpr int kClients = 8, kRequests = 60;
  std::atomic<int> wrong{0};
  const auto askInTurn = [&](int t) {
    Conn c(serving.Port());
    for (int i = 0; i < kRequests; ++i) {
      const bool fromMemory = (i + t) % 2 == 0;
      const std::string body = std::to_string(t) + "-" + std::to_string(i);
      const std::string request = fromMemory ? "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n"
                                             : "POST /db HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      const std::string want = fromMemory ? "loop /memory" : "thread POST /db " + body;
      if (!c.TrySend(request) || c.Read().body() != want) ++wrong;
    }
  };
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      try {
        askInTurn(t);
      } catch (const std::exception&) {
        ++wrong;  // a read failed
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(threadRuns.load(), kClients * kRequests / 2);
  EXPECT_EQ(loopRuns.load(), kClients * kRequests);
}

// An answer made on the loop and held back leaves only once let go, from another thread; the
// connection then goes on. A client that leaves meanwhile ends only its own connection.
TEST(ServerPlacement, AHeldAnswerLeavesOnlyOnceLetGo) {
  std::mutex mu;
  std::condition_variable heldCv;
  std::function<void()> release;
  const Handler handler = [&](ResponseWriter& w, Request& r) {
    w.Write("held " + r.path);
    std::lock_guard lock(mu);
    release = w.HoldAnswer();
    heldCv.notify_all();
  };
  const ServingOn serving(handler, Placement::kTry);
  const auto letGo = [&] {
    std::function<void()> go;
    {
      std::unique_lock lock(mu);
      heldCv.wait(lock, [&] { return release != nullptr; });
      go = std::exchange(release, nullptr);
    }
    std::thread(go).join();
  };
  Conn c(serving.Port());
  for (const std::string path : {"/a", "/b"}) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    {
      std::unique_lock lock(mu);
      heldCv.wait(lock, [&] { return release != nullptr; });
    }
    EXPECT_FALSE(c.AnswersWithin(100));
    letGo();
    EXPECT_EQ(c.Read().body(), "held " + path);
  }
  {
    Conn leaving(serving.Port());
    leaving.Send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
    {
      std::unique_lock lock(mu);
      heldCv.wait(lock, [&] { return release != nullptr; });
    }
    leaving.Close();
    letGo();
  }
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  letGo();
  EXPECT_EQ(c.Read().body(), "held /c");
}

}  // namespace
}  // namespace http
