// Server: binding the listener, the accept loop, the event loops and the handler threads.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"
#include "platform/http/socket.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"

namespace http {
namespace {

using internal::Fd;
using internal::Loop;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
  // The length and digit tests run first, so std::stoi sees one to five digits and cannot throw;
  // "70000" passes both and is refused by the range test.
  if (ep.port.size() > 5 || ep.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(ep.port) > 65535) {
    return Fail(ErrorCode::Invalid, "invalid port " + ep.port);
  }
  return ep;
}

// Opens, binds and listens; on failure `op` names the step and errno says why.
Fd listenOn(const sockaddr* addr, socklen_t len, bool dualStack, const char*& op) {
  // Set before each call, so that when a step fails the caller's message names it.
  op = "socket";
  Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  const int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Cleared explicitly because the system may default IPv6 sockets to IPv6 only; it has to happen
  // before bind.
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
    // Only a missing IPv6 stack leads to the IPv4 attempt. Other failures, such as a port in use,
    // are reported as they are.
    if (errno != EAFNOSUPPORT)
      return Fail(ErrorCode::Internal, prefix + op + ": " + sys::ErrnoText(errno));
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    // Already in network byte order, so it is copied without another htons.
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
  // Holds the errno of the latest failed candidate. The first address that binds wins, and the
  // error reports the last one tried.
  int lastErr = EADDRNOTAVAIL;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd = listenOn(ai->ai_addr, ai->ai_addrlen, false, op);
    if (fd) return fd;
    lastErr = errno;
  }
  return Fail(ErrorCode::Internal, prefix + op + ": " + sys::ErrnoText(lastErr));
}

// Asks the kernel rather than the address text, since port 0 is replaced by a real port only at
// bind.
Result<int> boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(ErrorCode::Internal, "getsockname: " + sys::ErrnoText(errno));
  }
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

namespace internal {

// "127.0.0.1:54321" or "[::1]:54321"; IPv4 clients of a dual-stack socket as IPv4.
std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails when the client has already disconnected; the name is then empty.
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

}  // namespace internal

namespace {

int loopCount(int asked) {
  if (asked > 0) return asked;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // 16 cores give 4 loops and 6 give 1. hardware_concurrency may return 0 when the count is
  // unknown, which the clamp turns into 1. An explicit request is not capped.
  return std::clamp(cores / 4, 1, 4);
}

// The connections the descriptor limit leaves room for, within `asked`.
int connectionBound(int asked) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return asked;
  const long room = static_cast<long>(lim.rlim_cur) - kReservedDescriptors;
  // A limit below the reserve still leaves 16 connections, but the result never exceeds `asked`:
  // asking for 4 gives 4.
  return static_cast<int>(std::min<long>(asked, std::max<long>(room, 16)));
}

bool transientAcceptError(const boost::system::error_code& ec) {
  const int err = ec.value();
  // The category is checked because the same number means something else in another one.
  return ec.category() == boost::system::system_category() &&
         (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM);
}

}  // namespace

// The accepting thread takes a client, counts it in shared.open and posts its socket to one of
// `loops`. When a connection closes, onConnectionClosed resumes a paused accept and wakes those
// waiting for the count to reach zero. Serve, Shutdown and Drain run on callers' threads and reach
// loop state by posting.
struct Server::Impl {
  Impl(Handler handler, const ServerOptions& options);

  void startAccepting();
  void acceptNext();
  void onAccepted(const boost::system::error_code& ec, tcp::socket socket, Loop& target);
  void evictIfCrowded(int open);
  void onConnectionClosed();
  void finish(Status status);
  void forEachLoop(void (Loop::*action)());
  bool waitForNoConnections(std::chrono::steady_clock::time_point until);

  // Declared before the loops, which are built from it, so it is destroyed after them.
  internal::Shared shared;
  const int bound;
  std::vector<std::unique_ptr<Loop>> loops;
  // Accepting has a thread of its own that does nothing else. Asio keeps the per-socket state of
  // every socket it has held in a pool that it never frees, allocated on the thread that
  // accepts: alone there, that state stays packed in its own pages instead of pinning, one here
  // and one there, the pages a crowd's connections took once they have gone.
  std::unique_ptr<Loop> accepting;
  std::size_t nextLoop = 0;                 // the accepting thread only
  std::unique_ptr<tcp::acceptor> acceptor;  // used on the accepting thread only
  std::unique_ptr<asio::steady_timer> backoff;
  // Zero after a successful accept; consecutive shortages wait 5, 10, 20 ms and so on, up to 1000
  // ms.
  std::chrono::milliseconds backoffFor{0};
  bool acceptPending = false;  // the accepting thread only
  // Set by the accepting thread when the bound is reached, and cleared by the closing connection
  // that resumes accepting.
  std::atomic<bool> acceptPaused{false};

  std::mutex mu;  // guards everything below; never held while a loop or handler runs
  std::condition_variable cv;
  Fd listener;  // between Listen and Serve
  // True until Serve has dropped the acceptor; the destructor waits for it to become false.
  bool serving = false;
  bool finished = false;
  bool shuttingDown = false;
  Status result;
};

Server::Impl::Impl(Handler handler, const ServerOptions& options)
    : bound(connectionBound(options.maxConnections)) {
  // sendfile(2) has no MSG_NOSIGNAL: a client that leaves mid-file would raise SIGPIPE and end
  // the process. Ignored, the write fails with EPIPE and ends that connection alone.
  ::signal(SIGPIPE, SIG_IGN);
  shared.budget = std::make_unique<internal::BodyBudget>(
      options.bodyBudget, internal::BodyBudget::DefaultShares(options.bodyBudget));
  // A body larger than the whole budget could never be granted room, so the smaller of the two is
  // the limit.
  shared.readerLimits.bodyBytes = std::min(kMaxBodyBytes, options.bodyBudget);
  shared.readerLimits.budget = shared.budget.get();
  shared.readerLimits.bodyLimitFor = options.bodyLimit;
  shared.handler = std::move(handler);
  shared.options = options;
  shared.pool = std::make_unique<internal::HandlerPool>(
      options.handlerRunners, options.maxHandlerThreads, kHandlerThreadLinger, kHandlerStall);
  shared.onClose = [this] { onConnectionClosed(); };
  // `shared` is filled in by now, before any loop is built from it.
  const int n = loopCount(options.loopThreads);
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(shared));
  accepting = std::make_unique<Loop>(shared);
}

// Runs on the accepting thread. Closing the acceptor aborts a pending accept, whose handler calls
// finish again; the `finished` check makes the first status the one Serve returns.
void Server::Impl::finish(Status status) {
  if (acceptor) {
    boost::system::error_code ec;
    acceptor->close(ec);
  }
  if (backoff) backoff->cancel();
  std::lock_guard lock(mu);
  if (finished) return;
  finished = true;
  result = std::move(status);
  cv.notify_all();
}

void Server::Impl::acceptNext() {
  // Serve, the retry timer and a closing connection can each lead here, so an accept already
  // pending makes the extra call a no-op.
  if (!acceptor || !acceptor->is_open() || acceptPending) return;
  if (shared.open.load() >= bound) {
    // Full: new clients wait in the backlog until a connection closes.
    acceptPaused = true;
    // Second look after raising the flag: a connection that closed between the first check and the
    // flag found it unset and posted nothing. Without this check accepting could stay paused with
    // room free.
    if (shared.open.load() >= bound) return;
    acceptPaused = false;
  }
  // Round robin: with three loops, clients go to 0, 1, 2, 0. The socket is created on the target's
  // context, while the completion handler runs on the accepting thread.
  Loop& target = *loops[nextLoop++ % loops.size()];
  acceptPending = true;
  acceptor->async_accept(target.Context(),
                         [this, &target](const boost::system::error_code& ec, tcp::socket s) {
                           onAccepted(ec, std::move(s), target);
                         });
}

void Server::Impl::onAccepted(const boost::system::error_code& ec, tcp::socket socket,
                              Loop& target) {
  acceptPending = false;
  if (!ec) {
    backoffFor = std::chrono::milliseconds(0);
    // Counted here rather than in Adopt, so the acceptNext below already sees this connection.
    // fetch_add returns the old value, hence the + 1.
    evictIfCrowded(shared.open.fetch_add(1) + 1);
    asio::post(target.Context(),
               [&target, s = std::move(socket)]() mutable { target.Adopt(std::move(s)); });
    return acceptNext();
  }
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
    return finish(Fail(ErrorCode::Cancelled, "http: Server closed"));
  }
  // These concern one client or one attempt, for instance a client that left while queued; the
  // listener still works, so accepting goes on at once.
  if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
      ec == asio::error::try_again || ec == asio::error::would_block) {
    return acceptNext();
  }
  if (!transientAcceptError(ec))
    return finish(Fail(ErrorCode::Internal, "accept: " + ec.message()));
  // Out of descriptors or memory: wait a little (Shutdown still ends the wait) and retry.
  backoffFor = backoffFor.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoffFor * 2, std::chrono::milliseconds(1000));
  logging::Std("http: Accept error: ", ec.message(), "; retrying in ", backoffFor.count(), "ms");
  backoff->expires_after(backoffFor);
  // Cancelling the timer in finish delivers an error here, so no retry follows.
  backoff->async_wait([this](const boost::system::error_code& e) {
    if (!e) acceptNext();
  });
}

// Near the bound, the connections that have waited longest without a request make room.
void Server::Impl::evictIfCrowded(int open) {
  // With a bound of 800 and a margin of at least 100, eviction starts at 700; at 710 open and four
  // loops, each is asked for 10 / 4 + 1 = 3. With a bound of 4 the margin is 0, so it starts at 4.
  const int from = bound - std::min(kIdleEvictionMargin, bound / 8);
  if (open < from) return;
  const int perLoop = (open - from) / static_cast<int>(loops.size()) + 1;
  for (auto& loop : loops) {
    Loop* l = loop.get();
    l->Post([l, perLoop] { l->EvictIdle(perLoop); });
  }
}

void Server::Impl::onConnectionClosed() {
  // When several connections close together, the exchange lets just one of them post the resume.
  if (acceptPaused.exchange(false)) {
    accepting->Post([this] { acceptNext(); });
  }
  if (shared.open.load() == 0) {
    // The count changes outside `mu`. Taking the lock before notifying keeps the wake-up from
    // falling between a waiter's check of the count and its sleep.
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

// Only posts the action, so it may not have run on return; callers follow with
// waitForNoConnections. The accepting loop is left out, as it adopts no connections.
void Server::Impl::forEachLoop(void (Loop::*action)()) {
  for (auto& loop : loops) {
    Loop* l = loop.get();
    l->Post([l, action] { (l->*action)(); });
  }
}

bool Server::Impl::waitForNoConnections(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, until, [this] { return shared.open.load() == 0; });
}

Server::Server(Handler handler, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Shutdown();
  {
    std::unique_lock lock(impl_->mu);
    // Serve still uses impl_ until it clears `serving`, so nothing is torn down before that.
    impl_->cv.wait(lock, [&] { return !impl_->serving; });
  }
  impl_->shared.draining = true;
  impl_->forEachLoop(&Loop::AbortAll);
  // No time limit: a handler that ignores its stop holds up the destructor.
  impl_->waitForNoConnections(std::chrono::steady_clock::time_point::max());
  impl_->shared.pool.reset();  // waits for the handlers still returning
  // Accepting goes first: a cancelled accept still queued there holds a socket of its target
  // loop, which must outlive it.
  impl_->accepting.reset();
  for (auto& loop : impl_->loops) loop->Stop();
  impl_->loops.clear();
}

Result<int> Server::Listen(std::string_view address) {
  Fd fd = TRY(bindListener(address));
  const int port = TRY(boundPort(fd.get()));
  std::lock_guard lock(impl_->mu);
  impl_->listener = std::move(fd);
  return port;
}

Status Server::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.shuttingDown) return Fail(ErrorCode::Cancelled, "http: Server closed");
    // Also the answer to a second Serve without a new Listen, since the first one released the
    // listener.
    if (!im.listener) return Fail(ErrorCode::Internal, "http: Serve called before Listen");
    im.serving = true;
    im.finished = false;
    Loop& first = *im.accepting;
    sockaddr_storage ss{};
    // Asio needs the protocol family to adopt a descriptor, so it is read back from the socket.
    socklen_t len = sizeof ss;
    ::getsockname(im.listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    im.acceptor = std::make_unique<tcp::acceptor>(first.Context());
    im.backoff = std::make_unique<asio::steady_timer>(first.Context());
    boost::system::error_code ec;
    im.acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), im.listener.release(),
                        ec);
    if (ec) {
      im.serving = false;
      return Fail(ErrorCode::Internal, "listen: " + ec.message());
    }
    // Posted rather than called, because acceptNext touches state that belongs to the accepting
    // thread.
    first.Post([&im] { im.acceptNext(); });
  }
  std::unique_lock lock(im.mu);
  // The wait releases `mu`, which finish needs in order to record the result.
  im.cv.wait(lock, [&] { return im.finished; });
  // The acceptor belongs to the accepting thread: it is dropped there.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool dropped = false;
  // Captures locals of this function by reference, so Serve must not return before the task is
  // done. Notifying under doneMu keeps doneCv alive until the task has finished with it.
  im.accepting->Post([&] {
    im.acceptor.reset();
    im.backoff.reset();
    std::lock_guard l(doneMu);
    dropped = true;
    doneCv.notify_all();
  });
  // Tasks queued ahead, such as a finish posted by Shutdown, lock `mu`; holding it during the wait
  // below would deadlock.
  lock.unlock();
  {
    std::unique_lock l(doneMu);
    doneCv.wait(l, [&] { return dropped; });
  }
  lock.lock();
  im.serving = false;
  im.cv.notify_all();
  return im.result;
}

void Server::Shutdown() {
  Impl& im = *impl_;
  std::lock_guard lock(im.mu);
  // Stays set, so a Serve that starts later returns "Server closed" at once. Repeated calls are
  // harmless: finish keeps its first status.
  im.shuttingDown = true;
  im.listener.reset();
  if (!im.serving) return;
  // finish must be posted: it closes the acceptor, which belongs to the accepting thread, and
  // locks `mu`, held here.
  im.accepting->Post([&im] { im.finish(Fail(ErrorCode::Cancelled, "http: Server closed")); });
}

bool Server::Drain(std::chrono::milliseconds grace, std::chrono::milliseconds cutOff) {
  // Fixed before anything else, so time spent shutting down counts against the grace.
  const auto until = std::chrono::steady_clock::now() + grace;
  impl_->shared.draining = true;
  Shutdown();
  impl_->forEachLoop(&Loop::DrainAll);
  if (impl_->waitForNoConnections(until)) return true;
  impl_->forEachLoop(&Loop::AbortAll);
  // The cut-off is a fresh allowance, counted from the abort: the whole call waits up to about
  // `grace` plus `cutOff`.
  return impl_->waitForNoConnections(std::chrono::steady_clock::now() + cutOff);
}

int Server::ConnectionBound() const { return impl_->bound; }

// Returns -1 both when the limit cannot be read and when there is none. If raising fails, the old
// soft limit is returned. Call it before constructing a Server, which works out its connection
// bound once, in the constructor.
long RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

// Uses default options and blocks. The Server is local, so callers cannot reach its Shutdown; it
// returns when listening or accepting fails.
Status ListenAndServe(std::string_view address, Handler handler) {
  Server server(std::move(handler));
  TRY(server.Listen(address));
  return server.Serve();
}

}  // namespace http
