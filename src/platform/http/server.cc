// Server: the listener, the accept loop and the request loop of each connection.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ascii.h"
#include "platform/http/conn_writer.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"
#include "platform/http/socket.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"

namespace http {
namespace {

namespace bh = boost::beast::http;
using internal::Fd;

constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 1 << 20;

struct Endpoint {
  std::string host;
  std::string port;
};

Result<Endpoint> splitAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(ErrorCode::Invalid, "missing port in address");
  Endpoint ep{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']') {
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  if (ep.port.empty()) ep.port = "0";
  if (ep.port.size() > 5 || ep.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(ep.port) > 65535) {
    return Fail(ErrorCode::Invalid, "invalid port " + ep.port);
  }
  return ep;
}

// Opens, binds and listens; on failure `op` names the step and errno says why.
Fd listenOn(const sockaddr* addr, socklen_t len, bool dualStack, const char*& op) {
  op = "socket";
  Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  const int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dualStack) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  op = "bind";
  if (::bind(fd.get(), addr, len) != 0) return Fd();
  op = "listen";
  if (::listen(fd.get(), 4096) != 0) return Fd();
  return fd;
}

Result<Fd> bindListener(std::string_view address) {
  const Endpoint ep = TRY(splitAddress(address));
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  const char* op = "listen";
  if (ep.host.empty()) {
    // All local addresses: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(std::stoi(ep.port)));
    Fd fd = listenOn(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true, op);
    if (fd) return fd;
    if (errno != EAFNOSUPPORT)
      return Fail(ErrorCode::Internal, prefix + op + ": " + sys::ErrnoText(errno));
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = any6.sin6_port;
    fd = listenOn(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false, op);
    if (fd) return fd;
    return Fail(ErrorCode::Internal, prefix + op + ": " + sys::ErrnoText(errno));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found);
  if (rc != 0)
    return Fail(ErrorCode::Invalid, prefix + "lookup " + ep.host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int lastErr = EADDRNOTAVAIL;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd = listenOn(ai->ai_addr, ai->ai_addrlen, false, op);
    if (fd) return fd;
    lastErr = errno;
  }
  return Fail(ErrorCode::Internal, prefix + op + ": " + sys::ErrnoText(lastErr));
}

Result<int> boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(ErrorCode::Internal, "getsockname: " + sys::ErrnoText(errno));
  }
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// "127.0.0.1:54321" or "[::1]:54321"; IPv4 clients of a dual-stack socket as IPv4.
std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  const std::string port = std::to_string(ntohs(a->sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + port;
}

// Ends our side and lets the client read what was sent: unread input at close would make the
// kernel reset the connection and could destroy the answer in flight.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = internal::Clock::now() + kLingerTime;
  char buf[16 << 10];
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - internal::Clock::now());
    if (!internal::WaitFor(fd, POLLIN, left)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

void writeSimpleError(int fd, int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(internal::StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  const std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                          std::string(internal::StatusText(status)) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  internal::SendAll(fd, out);
}

// The answer to a request that could not be read; 0 when the client simply went away.
int statusForReadError(const boost::beast::error_code& ec) {
  if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) return 431;
  if (ec == bh::error::body_limit) return 413;
  if (ec == bh::error::end_of_stream || ec == bh::error::partial_message ||
      ec == bh::error::need_more) {
    return 0;
  }
  if (ec.category() == bh::make_error_code(bh::error::bad_method).category()) return 400;
  return 0;
}

bool parseTarget(std::string_view t, Request& req) {
  if (t.empty()) return false;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  if (t.front() != '/') {
    // The absolute form ("http://host/p?q") that clients send to proxies.
    const std::size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return false;
    t.remove_prefix(scheme + 3);
    const std::size_t start = t.find_first_of("/?");
    t = start == std::string_view::npos ? std::string_view() : t.substr(start);
  }
  const std::size_t q = t.find('?');
  const std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  auto decoded = Unescape(rawPath, false);
  if (!decoded) return false;
  req.rawPath = internal::RawPathFor(rawPath, *decoded);
  req.path = std::move(*decoded);
  return true;
}

bool buildRequest(bh::request<bh::string_body>&& msg, const std::string& remote, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!parseTarget(req.target, req)) return false;
  for (const auto& field : msg) req.headers.Add(field.name_string(), std::string(field.value()));
  req.body = std::move(msg.body());
  req.remoteAddr = remote;
  return true;
}

}  // namespace

struct Server::Impl {
  Impl(Handler h, int cap)
      : handler(std::move(h)),
        maxConnections(cap),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Status acceptLoop(int listenFd);
  void startConn(Fd fd);
  void runConn(Fd fd, const std::string& remote);
  // Reads and answers one request; false when the connection must close.
  bool serveOne(int fd, const std::string& remote, internal::SocketReader& reader,
                boost::beast::flat_buffer& buffer);
  // Checks the head before the body is read; false after answering an error.
  bool admitHead(int fd, const bh::request_parser<bh::string_body>& parser);
  bool runHandler(int fd, Request& req, bool http10, bool keepAlive, const std::string& remote);
  void notifyWake();
  bool waitForRoom();

  const Handler handler;
  const int maxConnections;
  std::mutex mu;  // guards everything below except watcher; never held across a handler
  std::condition_variable cv;
  Fd listener;
  Fd wake;  // Shutdown wakes the accept loop through it
  bool serving = false;
  bool shuttingDown = false;
  std::map<int, std::stop_source> conns;  // live connections: fd -> request in progress
  int active = 0;                         // connection threads not yet finished
  internal::DisconnectWatcher watcher;
};

void Server::Impl::notifyWake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
}

Status Server::Impl::acceptLoop(int listenFd) {
  int backoffMs = 0;
  for (;;) {
    if (!waitForRoom()) return Fail(ErrorCode::Cancelled, "http: Server closed");
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return Fail(ErrorCode::Internal, "poll: " + sys::ErrnoText(errno));
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return Fail(ErrorCode::Cancelled, "http: Server closed");
    }
    if (n > 0 && (fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      return Fail(ErrorCode::Internal, "accept: listener failed");
    }
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
        return Fail(ErrorCode::Internal, "accept: " + sys::ErrnoText(err));
      }
      // Out of descriptors or memory: wait a little (Shutdown still wakes us) and retry.
      backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      logging::Std("http: Accept error: ", sys::ErrnoText(err), "; retrying in ", backoffMs, "ms");
      pollfd w{wake.get(), POLLIN, 0};
      ::poll(&w, 1, backoffMs);
      continue;
    }
    backoffMs = 0;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startConn(Fd(c));
  }
}

// At the connection cap, new clients wait in the listen backlog until a connection ends.
bool Server::Impl::waitForRoom() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return shuttingDown || active < maxConnections; });
  return !shuttingDown;
}

void Server::Impl::startConn(Fd fd) {
  const int raw = fd.get();
  std::string remote = peerName(raw);
  {
    std::lock_guard lock(mu);
    conns[raw] = std::stop_source();
    ++active;
  }
  try {
    std::thread([this, f = std::move(fd), r = std::move(remote)]() mutable {
      runConn(std::move(f), r);
    }).detach();
  } catch (const std::system_error& e) {
    logging::Std("http: cannot start a connection thread: ", e.what());
    std::lock_guard lock(mu);
    conns.erase(raw);
    --active;
  }
}

void Server::Impl::runConn(Fd fd, const std::string& remote) {
  internal::SocketReader reader(fd.get());
  boost::beast::flat_buffer buffer(kMaxHeadBytes + kReadChunk);
  for (;;) {
    if (buffer.size() == 0 && !internal::WaitFor(fd.get(), POLLIN, kIdleTimeout)) break;
    if (!serveOne(fd.get(), remote, reader, buffer)) break;
  }
  lingerClose(fd.get());
  std::lock_guard lock(mu);
  conns.erase(fd.get());
  fd.reset();  // closed under the lock, so the destructor never shuts a reused number
  --active;
  cv.notify_all();
}

bool Server::Impl::admitHead(int fd, const bh::request_parser<bh::string_body>& parser) {
  const auto& msg = parser.get();
  if (msg.version() != 10 && msg.version() != 11) {
    writeSimpleError(fd, 505, "");
    return false;
  }
  if (msg.version() == 11 && msg.find(bh::field::host) == msg.end()) {
    writeSimpleError(fd, 400, "missing required Host header");
    return false;
  }
  const auto expect = msg.find(bh::field::expect);
  if (expect == msg.end() || msg.version() != 11) return true;
  if (!ascii::EqualFold(expect->value(), "100-continue")) {
    writeSimpleError(fd, 417, "");
    return false;
  }
  if (!parser.is_done()) internal::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  return true;
}

bool Server::Impl::serveOne(int fd, const std::string& remote, internal::SocketReader& reader,
                            boost::beast::flat_buffer& buffer) {
  bh::request_parser<bh::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  parser.body_limit(kMaxBodyBytes);
  reader.SetDeadline(internal::Clock::now() + kHeadReadTimeout);
  boost::beast::error_code ec;
  bh::read_header(reader, buffer, parser, ec);
  if (!ec && !admitHead(fd, parser)) return false;
  if (!ec && !parser.is_done()) {
    reader.SetStallTimeout(kBodyStallTimeout);
    bh::read(reader, buffer, parser, ec);
  }
  if (ec) {
    if (const int status = statusForReadError(ec); status != 0) writeSimpleError(fd, status, "");
    return false;
  }
  const bool http10 = parser.get().version() == 10;
  const bool keepAlive = parser.get().keep_alive();
  Request req;
  if (!buildRequest(parser.release(), remote, req)) {
    writeSimpleError(fd, 400, "");
    return false;
  }
  return runHandler(fd, req, http10, keepAlive, remote);
}

bool Server::Impl::runHandler(int fd, Request& req, bool http10, bool keepAlive,
                              const std::string& remote) {
  std::stop_source stop;
  req.stop = stop.get_token();
  internal::ConnWriter w(fd, http10, req.method == "HEAD", keepAlive, stop);
  {
    std::lock_guard lock(mu);
    conns[fd] = stop;
  }
  watcher.Watch(fd, stop);
  bool completed = false;
  try {
    handler(w, req);
    completed = true;
  } catch (const std::exception& e) {
    logging::Std("http: panic serving ", remote, ": ", e.what());
  } catch (...) {
    logging::Std("http: panic serving ", remote, ": unknown exception");
  }
  watcher.Unwatch(fd);
  // A failed handler leaves its answer unfinished: the connection just closes.
  return completed && w.Finish();
}

Server::Server(Handler handler, int maxConnections)
    : impl_(std::make_unique<Impl>(std::move(handler), maxConnections)) {
  if (!impl_->wake) throw std::system_error(errno, std::system_category(), "eventfd");
}

Server::~Server() {
  Shutdown();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
  for (auto& [fd, stop] : impl_->conns) {
    ::shutdown(fd, SHUT_RDWR);
    stop.request_stop();
  }
  impl_->cv.wait(lock, [&] { return impl_->active == 0; });
}

Result<int> Server::Listen(std::string_view address) {
  Fd fd = TRY(bindListener(address));
  const int port = TRY(boundPort(fd.get()));
  std::lock_guard lock(impl_->mu);
  impl_->listener = std::move(fd);
  return port;
}

Status Server::Serve() {
  int listenFd = -1;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return Fail(ErrorCode::Cancelled, "http: Server closed");
    if (!impl_->listener) return Fail(ErrorCode::Internal, "http: Serve called before Listen");
    impl_->serving = true;
    listenFd = impl_->listener.get();
  }
  Status result = impl_->acceptLoop(listenFd);
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->listener.reset();
  impl_->cv.notify_all();
  return result;
}

void Server::Shutdown() {
  std::lock_guard lock(impl_->mu);
  impl_->shuttingDown = true;
  if (!impl_->serving) impl_->listener.reset();
  impl_->notifyWake();
  impl_->cv.notify_all();
}

Status ListenAndServe(std::string_view address, Handler handler) {
  Server server(std::move(handler));
  TRY(server.Listen(address));
  return server.Serve();
}

}  // namespace http
