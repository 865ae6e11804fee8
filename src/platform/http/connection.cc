#include "platform/http/connection.h"

#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "platform/http/conn_writer.h"
#include "platform/http/internal.h"
#include "platform/log/log.h"

namespace http::internal {
namespace {

constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 1 << 20;

// The whole answer to a request that could not be read, with the fields every answer carries.
// A 503 (no room for the body) says when to try again: within one body rate window every body
// that stalls is cut off.
std::string simpleError(int status, const ServerOptions& options) {
  const std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n";
  for (const auto& [name, value] : options.ownAnswerHeaders.All()) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (status == 503) {
    const auto window = std::chrono::ceil<std::chrono::seconds>(options.bodyRateWindow);
    out += "Retry-After: " + std::to_string(std::max<std::int64_t>(window.count(), 1)) + "\r\n";
  }
  return out + "Connection: close\r\n\r\n" + text;
}

}  // namespace

Connection::Connection(Loop& loop, Shared& shared, tcp::socket socket)
    : loop_(loop),
      shared_(shared),
      socket_(std::move(socket)),
      timer_(loop.Context()),
      reader_(shared.readerLimits, PeerAddressKey(socket_.native_handle())) {}

Connection::~Connection() {
  // Normally close() has unlinked it; a connection destroyed with its loop may still be linked.
  loop_.Forget(*this);
}

void Connection::Start() {
  self_ = shared_from_this();
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  remote_ = PeerName(socket_.native_handle());
  loop_.Register(*this);
  if (shared_.draining) return close();
  becomeIdle();
}

void Connection::armRead() {
  if (reading_ || state_ == State::kClosed) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->reading_ = false;
                       if (ec == asio::error::operation_aborted || self->state_ == State::kClosed)
                         return;
                       self->onReadable();
                     });
}

void Connection::onReadable() {
  bool answered = false;  // a handler's outcome was just taken: this read is the next request's
  switch (state_) {
    case State::kHandling:
      if (!handlerReturned()) return readWhileHandling();
      if (!takeOutcome(Then::kRead)) return;
      answered = true;
      break;
    case State::kStreaming:
      return readWhileStreaming();
    case State::kClosing:
      if (!lingering_) return;
      break;
    case State::kClosed:
      return;
    case State::kIdle:
    case State::kReading:
      break;
  }
  const std::optional<std::string_view> got = readOrWait();
  if (!got) return close();
  if (got->empty()) {
    if (answered) settleAfterAnswer();
    return;
  }
  if (state_ == State::kClosing) {  // lingering: what the client still sends is dropped
    lingered_ += got->size();
    if (lingered_ >= kLingerBytes) return close();
    return armRead();
  }
  if (state_ == State::kIdle) beginReading();
  reader_.Append(*got);
  process();
}

std::optional<std::string_view> Connection::readOrWait() {
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(loop_.Scratch(), Loop::kScratchBytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    armRead();
    return std::string_view();
  }
  if (ec || n == 0) {
    peerClosed_ = true;
    return std::nullopt;
  }
  return std::string_view(loop_.Scratch(), n);
}

void Connection::readWhileHandling() {
  const std::optional<std::string_view> got = readOrWait();
  if (!got) {
    handlerStop_.request_stop();  // the client has gone (or half-closed)
    if (askForOutcome()) takeOutcome(Then::kProcess);
    return;
  }
  if (got->empty()) return;
  // The start of a next, pipelined request: kept for when this answer is done. Its client may
  // wait for this answer before sending more, so the loop cannot wait for its next read.
  reader_.Append(*got);
  if (askForOutcome()) {
    takeOutcome(Then::kProcess);
    return;
  }
  if (reader_.Buffered() < kMaxReadAhead) armRead();
}

void Connection::readWhileStreaming() {
  const std::optional<std::string_view> got = readOrWait();
  if (!got) return endStream();
  // A stream never ends on its own, so a next request would never be served: input is dropped.
  if (!got->empty()) armRead();
}

void Connection::beginReading() {
  loop_.UnmarkIdle(*this);
  state_ = State::kReading;
  stateSince_ = Clock::now();
  setDeadline(stateSince_ + shared_.options.headTimeout);
}

void Connection::becomeIdle() {
  state_ = State::kIdle;
  idleSince_ = Clock::now();
  loop_.MarkIdle(*this);
  setDeadline(idleSince_ + shared_.options.idleTimeout);
  armRead();
}

void Connection::process() {
  for (;;) {
    switch (reader_.Next()) {
      case RequestReader::Step::kNeedMore:
        if (!reader_.Started()) return becomeIdle();
        if (state_ != State::kReading) beginReading();
        return armRead();
      case RequestReader::Step::kHead: {
        if (state_ != State::kReading) beginReading();
        const auto now = Clock::now();
        stateSince_ = now;
        windowStart_ = now;
        windowBodyBytes_ = reader_.BodyReceived();
        setDeadline(
            std::min(now + shared_.options.bodyRateWindow, now + shared_.options.bodyTimeout));
        if (reader_.ExpectsContinue()) writeThen("HTTP/1.1 100 Continue\r\n\r\n", nullptr);
        continue;
      }
      case RequestReader::Step::kRequest:
        return dispatch(reader_.Take());
      case RequestReader::Step::kFailed:
        return failWith(reader_.FailStatus());
    }
  }
}

void Connection::dispatch(ReadRequest request) {
  loop_.UnmarkIdle(*this);
  if (shared_.draining) request.keepAlive = false;  // the answer ends the connection
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  handlerStop_ = std::stop_source();
  request.request.remoteAddr = remote_;
  onHandlerThread_ = false;
  const Placement placement =
      shared_.options.placement ? shared_.options.placement(request.request) : Placement::kThread;
  if (placement != Placement::kThread && answerOnLoop(request, placement == Placement::kTry)) {
    return;
  }
  handOver(std::move(request));
}

void Connection::handOver(ReadRequest request) {
  onHandlerThread_ = true;
  handling_ = std::make_unique<ReadRequest>(std::move(request));
  handlingStop_ = handlerStop_;
  // A next request already read ahead brings no further read: the outcome is wanted at once.
  // (The word reaches the handler thread through the pool's lock.)
  handBack_.store(reader_.Buffered() > 0 ? kWanted : 0, std::memory_order_relaxed);
  // A client quiet after its answer still idles out: the loop then looks for the outcome.
  setDeadline(Clock::now() + shared_.options.idleTimeout);
  armRead();  // notices the client leaving, reads a pipelined request ahead, or the next one
  // The request waits in the connection: the task is small enough for std::function to hold
  // without an allocation of its own.
  auto task = [self = shared_from_this()] { self->runHandler(); };
  if (outQueue_.empty()) return shared_.pool->Post(std::move(task));
  // An interim answer (100 Continue) is still going out: the handler writes after it.
  then_ = [this, task = std::move(task)]() mutable { shared_.pool->Post(std::move(task)); };
}

// An answer made here on the loop, into memory, and sent from the loop: no hand-over. A handler
// tried here (`mayHandOver`) that hands the request over leaves it untouched but for what the
// handler set in it, and nothing is sent: false.
bool Connection::answerOnLoop(ReadRequest& read, bool mayHandOver) {
  Request& req = read.request;
  BufferSink sink;
  ConnWriter w(sink, read.http10, req.method == "HEAD", read.keepAlive,
               AcceptsGzip(req.headers.Get("Accept-Encoding")), handlerStop_);
  holding_ = false;
  if (mayHandOver) w.TryOnLoop([this] { return holdAnswer(); });
  try {
    shared_.handler(w, req);
  } catch (const std::exception& e) {
    logging::Std("http: panic serving ", remote_, ": ", e.what());
    state_ = State::kClosing;
    close();
    return true;
  }
  if (w.HandedOver()) return false;
  auto outcome = std::make_shared<Outcome>();
  if (std::optional<Ticker> ticker = w.TakeTicker()) {
    outcome->ticker = std::make_unique<Ticker>(std::move(*ticker));
  }
  outcome->keepAlive = !outcome->ticker && w.Finish();
  outcome->chunked = w.Chunked();
  if (holding_) {
    held_ = std::make_unique<HeldAnswer>(HeldAnswer{std::move(sink.pieces), std::move(outcome)});
  } else {
    sendAnswer(std::move(sink.pieces), std::move(outcome));
  }
  return true;
}

void Connection::sendAnswer(std::vector<OutPiece> pieces, std::shared_ptr<Outcome> outcome) {
  send(std::move(pieces), [this, outcome = std::move(outcome)] {
    outcome->at = Clock::now();
    handlerDone(std::move(*outcome), Then::kProcess);
  });
}

// The release comes from another thread (the logger's): it is posted, so it always finds the
// answer stored, and a release of an earlier hold finds nothing to let go.
std::function<void()> Connection::holdAnswer() {
  holding_ = true;
  const std::uint64_t hold = ++holds_;
  return [self = shared_from_this(), hold] {
    asio::post(self->loop_.Context(), [self, hold] { self->releaseAnswer(hold); });
  };
}

void Connection::releaseAnswer(std::uint64_t hold) {
  if (hold != holds_ || !held_) return;
  const std::unique_ptr<HeldAnswer> held = std::move(held_);
  holding_ = false;
  sendAnswer(std::move(held->pieces), std::move(held->outcome));
}

// On a handler thread. Only this touches the socket until the loop takes the outcome. The
// socket's descriptor stays as it is meanwhile: the loop closes it only after the hand-back.
void Connection::runHandler() {
  const std::unique_ptr<ReadRequest> read = std::move(handling_);
  const std::stop_source stop = std::move(handlingStop_);
  Request& req = read->request;
  req.stop = stop.get_token();
  SocketSink sink(socket_.native_handle());
  ConnWriter w(sink, read->http10, req.method == "HEAD", read->keepAlive,
               AcceptsGzip(req.headers.Get("Accept-Encoding")), stop);
  bool completed = false;
  try {
    shared_.handler(w, req);
    completed = true;
  } catch (const std::exception& e) {
    logging::Std("http: panic serving ", remote_, ": ", e.what());
  } catch (...) {
    logging::Std("http: panic serving ", remote_, ": unknown exception");
  }
  Outcome outcome;
  // A failed handler leaves its answer unfinished: the connection just closes.
  if (completed) {
    if (std::optional<Ticker> ticker = w.TakeTicker()) {
      outcome.ticker = std::make_unique<Ticker>(std::move(*ticker));
    } else {
      outcome.keepAlive = w.Finish();
    }
  }
  outcome.chunked = w.Chunked();
  outcome.at = Clock::now();
  // A close or a stream is the loop's to start at once; a kept-alive connection waits for the
  // loop's next look at it, unless the loop has asked for the outcome already.
  const bool loopActsNow = !outcome.keepAlive || outcome.ticker || shared_.draining;
  outcome_ = std::move(outcome);
  const unsigned before =
      handBack_.fetch_or(loopActsNow ? kReturned | kWanted : kReturned, std::memory_order_acq_rel);
  if (loopActsNow || (before & kWanted) != 0) {
    asio::post(loop_.Context(), [self = shared_from_this()] { self->takeOutcome(Then::kProcess); });
  }
}

bool Connection::handlerReturned() const {
  return onHandlerThread_ && handBack_.load(std::memory_order_acquire) == kReturned;
}

bool Connection::askForOutcome() {
  if (!onHandlerThread_) return false;
  return handBack_.fetch_or(kWanted, std::memory_order_acq_rel) == kReturned;
}

bool Connection::takeOutcome(Then then) {
  Outcome outcome = std::move(outcome_);
  outcome_ = {};
  onHandlerThread_ = false;
  handBack_.store(0, std::memory_order_relaxed);
  return handlerDone(std::move(outcome), then);
}

bool Connection::HandlerReturned() const { return state_ == State::kHandling && handlerReturned(); }

bool Connection::TakeReturnedHandler() { return HandlerReturned() && takeOutcome(Then::kProcess); }

bool Connection::handlerDone(Outcome outcome, Then then) {
  // A connection found answered by the loop's next read idles like any other, even while the
  // server drains: what its client sent meanwhile is served as it would be from idle.
  const bool goOn =
      !closeAfterHandler_ && !peerClosed_ && (then == Then::kRead || !shared_.draining);
  Ticker* ticker = outcome.ticker.get();
  if (ticker && goOn) {
    startStream(std::move(*ticker), outcome.chunked);
    return false;
  }
  if (ticker && ticker->ended) ticker->ended();
  if (ticker || !outcome.keepAlive || !goOn) {
    state_ = State::kClosing;
    closeAfterHandler_ || peerClosed_ ? close() : lingerThenClose();
    return false;
  }
  state_ = State::kIdle;
  answeredAt_ = outcome.at;
  if (then == Then::kProcess) settleAfterAnswer();
  return true;
}

// A pipelined request may already be here; otherwise the connection idles, since its answer.
void Connection::settleAfterAnswer() {
  process();
  if (state_ == State::kIdle && answeredAt_ < idleSince_) {
    idleSince_ = answeredAt_;
    setDeadline(answeredAt_ + shared_.options.idleTimeout);
  }
}

void Connection::startStream(Ticker ticker, bool chunked) {
  state_ = State::kStreaming;
  ticker_ = std::move(ticker);
  if (ticker_.every.count() <= 0) ticker_.every = std::chrono::milliseconds(1);
  chunked_ = chunked;
  tickTimer_ = std::make_unique<asio::steady_timer>(loop_.Context());
  tickTimer_->expires_after(ticker_.every);
  tickTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->tick();
  });
  armRead();
}

void Connection::tick() {
  if (state_ != State::kStreaming) return;
  if (!outQueue_.empty() && Clock::now() - writeSince_ > kWriteStallTimeout) {
    peerClosed_ = true;  // the client reads nothing: treated as gone
    return endStream();
  }
  // A client slower than the ticks gets the next piece once the last one is out.
  if (outQueue_.empty()) {
    std::string piece = ticker_.next ? ticker_.next() : std::string();
    if (!piece.empty()) writeThen(chunked_ ? Chunk(piece) : std::move(piece), nullptr);
  }
  if (state_ != State::kStreaming) return;
  tickTimer_->expires_at(tickTimer_->expiry() + ticker_.every);
  tickTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->tick();
  });
}

void Connection::endStream() {
  if (state_ != State::kStreaming) return;
  state_ = State::kClosing;
  if (tickTimer_) tickTimer_->cancel();
  if (auto ended = std::move(ticker_.ended)) ended();
  ticker_ = {};
  if (peerClosed_ || !chunked_) return close();
  setDeadline(Clock::now() + kWriteStallTimeout);
  writeThen("0\r\n\r\n", [this] { lingerThenClose(); });
}

void Connection::failWith(int status) {
  if (status == 0) return close();
  loop_.UnmarkIdle(*this);
  state_ = State::kClosing;
  setDeadline(Clock::now() + kWriteStallTimeout);
  writeThen(simpleError(status, shared_.options), [this] { lingerThenClose(); });
}

// Loop-side writes go out in order, one piece at a time: bytes with an asynchronous write,
// file stretches with sendfile(2) whenever the socket takes more. `then` runs once all that
// was asked for so far is out.
void Connection::writeThen(std::string bytes, std::function<void()> then) {
  std::vector<OutPiece> pieces(1);
  pieces.front().bytes = std::move(bytes);
  send(std::move(pieces), std::move(then));
}

void Connection::send(std::vector<OutPiece> pieces, std::function<void()> then) {
  for (auto& piece : pieces) {
    if (!piece.file && piece.Memory().empty()) continue;
    outQueue_.push_back(std::move(piece));
  }
  if (then) then_ = std::move(then);
  if (!inFlight_) pump();
}

void Connection::pump() {
  while (!outQueue_.empty()) {
    OutPiece& piece = outQueue_.front();
    writeSince_ = Clock::now();
    if (piece.file) {
      if (!sendFilePiece(piece)) return;
      outQueue_.pop_front();
      continue;
    }
    // Two pieces of memory in a row (a head and the file kept in memory behind it) leave in
    // one write.
    const bool pair = outQueue_.size() > 1 && !outQueue_[1].file;
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(piece.Memory()),
        pair ? asio::buffer(outQueue_[1].Memory()) : asio::const_buffer()};
    inFlight_ = true;
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), pieces = pair ? 2 : 1](
                          const boost::system::error_code& ec, std::size_t) {
                        self->inFlight_ = false;
                        if (self->state_ == State::kClosed) return;
                        if (ec) return self->writeFailed();
                        for (int i = 0; i < pieces; ++i) self->outQueue_.pop_front();
                        self->pump();
                      });
    return;
  }
  if (auto then = std::exchange(then_, nullptr)) then();
}

// True once the whole stretch is out; false while the socket is full (a wait is armed) or after
// a failure (already handled).
bool Connection::sendFilePiece(OutPiece& piece) {
  while (piece.length > 0) {
    off_t at = static_cast<off_t>(piece.offset);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(piece.length, 1 << 30));
    const ssize_t n = ::sendfile(socket_.native_handle(), piece.file.get(), &at, want);
    if (n > 0) {
      piece.offset += n;
      piece.length -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      inFlight_ = true;
      setDeadline(Clock::now() + kWriteStallTimeout);
      socket_.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->inFlight_ = false;
                           if (self->state_ == State::kClosed) return;
                           if (ec) return self->writeFailed();
                           self->pump();
                         });
      return false;
    }
    // The client has gone, or the file ended early: the length sent cannot be kept.
    writeFailed();
    return false;
  }
  return true;
}

void Connection::writeFailed() {
  peerClosed_ = true;
  outQueue_.clear();
  if (state_ == State::kStreaming) return endStream();
  if (state_ != State::kHandling) return close();
  // A handler waiting to start still runs, and sees its client gone; an answer made on the
  // loop goes on to handlerDone, which closes.
  handlerStop_.request_stop();
  if (auto then = std::exchange(then_, nullptr)) then();
  if (state_ == State::kHandling && askForOutcome()) takeOutcome(Then::kProcess);
}

void Connection::lingerThenClose() {
  state_ = State::kClosing;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  // Unread input at close would make the kernel reset the connection and could destroy the
  // answer in flight: what the client still sends is read and dropped for a moment.
  lingering_ = true;
  setDeadline(Clock::now() + kLingerTime);
  armRead();
}

void Connection::Abort() {
  switch (state_) {
    case State::kHandling:
      closeAfterHandler_ = true;
      handlerStop_.request_stop();
      {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
      }
      if (askForOutcome()) takeOutcome(Then::kProcess);
      return;
    case State::kStreaming:
      peerClosed_ = true;
      return endStream();
    case State::kClosed:
      return;
    default:
      return close();
  }
}

void Connection::Drain() {
  switch (state_) {
    case State::kHandling:
      // A request under way finishes; its answer closes the connection. One already answered
      // is idle.
      if (!askForOutcome() || !takeOutcome(Then::kRead)) return;
      [[fallthrough]];
    case State::kIdle: {
      // A client whose request has arrived but not been read yet is served all the same.
      boost::system::error_code ec;
      if (socket_.available(ec) > 0 && !ec) return onReadable();
      return close();
    }
    case State::kStreaming:
      return endStream();
    default:
      return;  // a request under way finishes; its answer closes the connection
  }
}

void Connection::close() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kHandling) return Abort();
  const auto keep = std::move(self_);  // this object may go once the function returns
  state_ = State::kClosed;
  timer_.cancel();
  if (tickTimer_) tickTimer_->cancel();
  boost::system::error_code ec;
  socket_.close(ec);
  reader_.EndOfInput();  // a body half-read gives its bytes back now
  loop_.UnmarkIdle(*this);
  loop_.Unregister(*this);
  shared_.open.fetch_sub(1);
  if (shared_.onClose) shared_.onClose();
}

void Connection::setDeadline(Clock::time_point when) {
  deadline_ = when;
  if (when == Clock::time_point::max() || timerAt_ <= when) return;
  timerAt_ = when;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    self->timerAt_ = Clock::time_point::max();
    self->onTimer();
  });
}

void Connection::onTimer() {
  if (state_ == State::kClosed || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return setDeadline(deadline_);
  onDeadline();
}

void Connection::onDeadline() {
  const auto now = Clock::now();
  switch (state_) {
    case State::kIdle:
    case State::kClosing:
      return close();
    case State::kReading:
      break;
    case State::kHandling:
      // An answer the loop writes itself, stalled by a client that reads nothing.
      if (!outQueue_.empty() && now - writeSince_ >= kWriteStallTimeout) return writeFailed();
      // Or the deadline of the hand-over: a client quiet since its answer idles from then on.
      if (askForOutcome()) takeOutcome(Then::kProcess);
      return;
    default:
      return;
  }
  if (!reader_.InBody()) return failWith(408);
  const auto& o = shared_.options;
  if (now >= stateSince_ + o.bodyTimeout) return failWith(408);
  if (reader_.BodyReceived() - windowBodyBytes_ < o.bodyMinBytes) return failWith(408);
  windowStart_ = now;
  windowBodyBytes_ = reader_.BodyReceived();
  setDeadline(std::min(now + o.bodyRateWindow, stateSince_ + o.bodyTimeout));
}

Loop::Loop(Shared& shared) : shared_(shared), scratch_(new char[kScratchBytes]) {
  work_.emplace(ctx_.get_executor());
  thread_ = std::thread([this] {
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (const std::exception& e) {
        // A fault in one callback must not take the loop (and every connection on it) down.
        logging::Std("http: event loop: ", e.what());
      }
    }
  });
}

Loop::~Loop() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Loop::Stop() {
  work_.reset();
  ctx_.stop();
}

void Loop::Post(std::function<void()> fn) { asio::post(ctx_, std::move(fn)); }

void Loop::Adopt(tcp::socket socket) {
  auto c = std::make_shared<Connection>(*this, shared_, std::move(socket));
  c->Start();
}

void Loop::Register(Connection& c) {
  all_.push_back(c);
  peak_ = std::max(peak_, all_.size());
  if (peak_ >= kCrowd) crowd_ = true;
}

void Loop::Unregister(Connection& c) {
  if (!c.allHook.is_linked()) return;
  all_.erase(all_.iterator_to(c));
  if (crowd_ && all_.size() < peak_ / 2) scheduleTrim(kTrimDelay);
}

// Freed small blocks would otherwise stay with the process, scattered through the heap. The
// connection being closed, and the others of its burst, are freed only once their cancelled
// waits have run: the memory is given back after them, and after each halving (not once) so
// that the blocks of a crowd's last connections go back too.
void Loop::scheduleTrim(std::chrono::milliseconds after) {
  if (trimScheduled_) return;
  trimScheduled_ = true;
  trimTimer_.expires_after(after);
  trimTimer_.async_wait([this](const boost::system::error_code& ec) {
    trimScheduled_ = false;
    if (!ec) trim();
  });
}

void Loop::trim() {
  ::malloc_trim(0);
  peak_ = all_.size();
  const bool wasCrowd = crowd_;
  crowd_ = peak_ >= kCrowdGone;
  // The handler threads woken by the crowd's requests keep blocks of this loop cached until
  // they end, once idle for the linger time: the memory is given back once more then.
  if (wasCrowd && !crowd_) scheduleTrim(kHandlerThreadLinger + kTrimDelay);
}

void Loop::Forget(Connection& c) noexcept {
  if (c.allHook.is_linked()) all_.erase(all_.iterator_to(c));
  UnmarkIdle(c);
}

void Loop::MarkIdle(Connection& c) {
  if (!c.idleHook.is_linked()) idle_.push_back(c);
}

void Loop::UnmarkIdle(Connection& c) {
  if (c.idleHook.is_linked()) idle_.erase(idle_.iterator_to(c));
}

void Loop::EvictIdle(int count) {
  // Connections answered by a handler whose client has been quiet since are idle too, though
  // the loop has not looked at them yet: they are taken in first, in the order they went quiet.
  std::vector<std::shared_ptr<Connection>> answered;
  for (Connection& c : all_) {
    if (c.HandlerReturned()) answered.push_back(c.shared_from_this());
  }
  for (const auto& c : answered) c->TakeReturnedHandler();
  if (!answered.empty()) {
    idle_.sort(
        [](const Connection& a, const Connection& b) { return a.IdleSince() < b.IdleSince(); });
  }
  while (count-- > 0 && !idle_.empty()) idle_.front().Abort();
}

void Loop::AbortAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  for (Connection& c : all_) conns.push_back(c.shared_from_this());
  for (const auto& c : conns) c->Abort();
}

void Loop::DrainAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  for (Connection& c : all_) conns.push_back(c.shared_from_this());
  for (const auto& c : conns) c->Drain();
}

}  // namespace http::internal
