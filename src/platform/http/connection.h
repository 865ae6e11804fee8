// connection: the event-loop side of the server (unit-private). A Loop is one thread running
// one io_context and the connections it was given (the server accepts on a Loop of its own,
// which holds none); a Connection is one client socket moving through idle -> reading (head,
// then body) -> handling (on a handler thread) -> idle again, or into a stream that the loop
// feeds from a timer.
//
// Waiting costs no thread and almost no memory: an idle connection is a socket, a timer and
// this object (about 1 KB, no read buffer); bytes are read into the loop's scratch buffer and
// only an unfinished head or body is kept. Deadlines are per connection and cannot be
// stretched by trickling bytes: a head must be complete within the head limit of its first
// byte; a body must bring a minimum number of bytes in every window and end within a total
// bound; an idle connection is closed after the idle limit, and the idlest go first when the
// server nears its connection bound.
//
// A request placed on the loop (Placement::kLoop, or kTry and not handed over) is answered on
// the loop's thread into memory and sent from there: its Request never leaves the loop. A kTry
// request handed over goes to a handler thread as any other, with a fresh writer.
//
// Threads: everything here runs on the loop's own thread, except Loop::Post, Loop::Open/Count
// and the handler task, which writes the answer from a handler thread straight to the socket
// while the loop only watches for the client leaving. The socket is closed on the loop thread
// only, never while a handler still writes to it.
//
// The hand-back: a handler that leaves its connection kept alive does not post to the loop.
// It leaves its outcome in the connection and marks it returned; the loop takes it when it next
// looks at the connection anyway: the client's next request (or its leaving) wakes the read
// armed during the handler, and a deadline armed at the hand-over covers a client that sends
// nothing more. So a kept-alive request costs the loop one wake-up, not two. Whenever the loop
// needs the outcome sooner (input read ahead, the client gone, a stop, eviction) it asks for it
// and, if the handler has not returned yet, the handler posts it. One atomic word settles which
// side completes the hand-back, exactly once.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/body_budget.h"
#include "platform/http/conn_writer.h"
#include "platform/http/handler_pool.h"
#include "platform/http/http.h"
#include "platform/http/request_reader.h"
#include "platform/http/server.h"

namespace http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ListHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

class Loop;

// What every connection of one server shares: read-only settings, the handler and its threads,
// the body budget and the count of open connections.
struct Shared {
  std::unique_ptr<BodyBudget> budget;  // outlives the connections and the handlers
  ReaderLimits readerLimits;           // every connection's reader, charging `budget`
  Handler handler;
  ServerOptions options;
  std::unique_ptr<HandlerPool> pool;
  std::atomic<int> open{0};
  std::atomic<bool> draining{false};  // finish what is under way, take nothing new
  // Called on a loop thread after each connection closes.
  std::function<void()> onClose;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, Shared& shared, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Ends the connection as soon as it can: at once when nothing is under way; a running
  // handler is told to stop (its client is cut off) and the close follows its return.
  void Abort();
  // A request in progress finishes and its answer says "Connection: close"; an idle
  // connection closes now; a stream ends.
  void Drain();
  bool Idle() const { return state_ == State::kIdle; }
  Clock::time_point IdleSince() const { return idleSince_; }
  // A handler has returned without the loop hearing of it yet: the client has been quiet since.
  bool HandlerReturned() const;
  // Takes that handler's outcome: the connection then idles (since its answer) as if the loop had
  // been told at once. False when there was none, or the connection does not go on.
  bool TakeReturnedHandler();

  ListHook allHook;
  ListHook idleHook;

 private:
  enum class State { kIdle, kReading, kHandling, kStreaming, kClosing, kClosed };

  void armRead();
  void onReadable();
  // One read into the loop's scratch buffer: the bytes; an empty view when nothing is there yet
  // (the wait is armed again); nullopt once the client's side has ended (peerClosed_ is set).
  std::optional<std::string_view> readOrWait();
  void readWhileHandling();
  void readWhileStreaming();
  // Feeds the reader and acts on what it has; false once the connection is leaving.
  void process();
  void beginReading();
  void becomeIdle();
  void dispatch(ReadRequest request);
  bool answerOnLoop(ReadRequest& request, bool mayHandOver);
  void handOver(ReadRequest request);
  // What an answer made on the loop does once it is complete, and the same answer held back
  // until its handler lets it go (ResponseWriter::HoldAnswer).
  struct Outcome;
  void sendAnswer(std::vector<OutPiece> pieces, std::shared_ptr<Outcome> outcome);
  std::function<void()> holdAnswer();
  void releaseAnswer(std::uint64_t hold);
  // What a handler thread leaves for the loop (see the hand-back above). Small, since a
  // connection quiet since its answer keeps it: a stream's ticker, rare, lives apart.
  struct Outcome {
    bool keepAlive = false;
    bool chunked = false;
    Clock::time_point at{};  // when the answer was complete
    std::unique_ptr<Ticker> ticker;
  };
  // How the loop goes on after taking a kept-alive outcome: parse what is buffered, or leave the
  // connection idle-to-be for a read the caller makes next.
  enum class Then { kProcess, kRead };

  void runHandler();
  // On the loop: true when the handler has returned and nobody asked for a post (the loop takes
  // the outcome itself).
  bool handlerReturned() const;
  // On the loop: the outcome is wanted now; true when the handler has already returned (the
  // caller takes it), else the handler posts it once it returns.
  bool askForOutcome();
  // Takes the outcome and acts on it; true when the connection goes on to its next request.
  bool takeOutcome(Then then);
  // Acts on a handler's outcome; true when the connection goes on to its next request.
  bool handlerDone(Outcome outcome, Then then);
  void settleAfterAnswer();
  void startStream(Ticker ticker, bool chunked);
  void tick();
  void endStream();
  void failWith(int status);
  void writeThen(std::string bytes, std::function<void()> then);
  void send(std::vector<OutPiece> pieces, std::function<void()> then);
  void pump();
  bool sendFilePiece(OutPiece& piece);
  void writeFailed();
  void lingerThenClose();
  void close();

  void setDeadline(Clock::time_point when);
  void onTimer();
  void onDeadline();

  Loop& loop_;
  Shared& shared_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::unique_ptr<asio::steady_timer> tickTimer_;  // streams only
  std::string remote_;
  RequestReader reader_;
  State state_ = State::kIdle;
  bool reading_ = false;     // a readiness wait is armed
  bool inFlight_ = false;    // a loop-side write or wait for room is under way
  bool peerClosed_ = false;  // the client's side has ended (or failed)
  bool closeAfterHandler_ = false;
  bool lingering_ = false;
  std::size_t lingered_ = 0;
  std::deque<OutPiece> outQueue_;  // loop-side writes, the one under way at the front
  std::function<void()> then_;     // after the last loop-side write is out
  Clock::time_point idleSince_{};
  Clock::time_point stateSince_{};  // first byte of the head, or the end of the head
  Clock::time_point windowStart_{};
  std::size_t windowBodyBytes_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  std::stop_source handlerStop_;
  // The hand-over to a handler thread: set by the loop before the work is posted, then the
  // handler's until it marks itself returned in handBack_, then the loop's again.
  bool onHandlerThread_ = false;  // the loop's: the request under way runs on a handler thread
  std::unique_ptr<ReadRequest> handling_;  // the request itself goes with the handler
  std::stop_source handlingStop_;
  Outcome outcome_;
  Clock::time_point answeredAt_{};  // the loop's: when the last answer was complete
  static constexpr unsigned kReturned = 1, kWanted = 2;
  std::atomic<unsigned> handBack_{0};
  // An answer made on the loop and held back (the loop's own): the hold it waits for, counted.
  struct HeldAnswer {
    std::vector<OutPiece> pieces;
    std::shared_ptr<Outcome> outcome;
  };
  std::unique_ptr<HeldAnswer> held_;
  std::uint64_t holds_ = 0;
  bool holding_ = false;  // the handler running on the loop has held its answer
  // Stream state.
  Ticker ticker_;
  bool chunked_ = false;
  Clock::time_point writeSince_{};
  std::shared_ptr<Connection> self_;  // keeps the connection alive while it is open
};

class Loop {
 public:
  explicit Loop(Shared& shared);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& Context() { return ctx_; }
  void Post(std::function<void()> fn);
  // Takes a freshly accepted socket (call on this loop's thread).
  void Adopt(tcp::socket socket);
  // Closes up to `count` of this loop's idle connections, the longest idle first.
  void EvictIdle(int count);
  void AbortAll();
  void DrainAll();
  // The loop stops once its work is done; the thread is joined by the destructor.
  void Stop();
  std::size_t Connections() const { return all_.size(); }

  // For connections.
  char* Scratch() { return scratch_.get(); }
  static constexpr std::size_t kScratchBytes = 64 << 10;
  void Register(Connection& c);
  void Unregister(Connection& c);
  // Unlinks a connection being destroyed from both lists. Unlike Unregister it starts no memory
  // trim, whose timer may throw: it runs in a destructor, and a loop that destroys connections
  // still linked is itself ending.
  void Forget(Connection& c) noexcept;
  void MarkIdle(Connection& c);
  void UnmarkIdle(Connection& c);

 private:
  using AllList = boost::intrusive::list<
      Connection, boost::intrusive::member_hook<Connection, ListHook, &Connection::allHook>>;
  using IdleList = boost::intrusive::list<
      Connection, boost::intrusive::member_hook<Connection, ListHook, &Connection::idleHook>>;

  Shared& shared_;
  std::unique_ptr<char[]> scratch_;
  AllList all_;
  IdleList idle_;  // oldest at the front
  // As a crowd leaves, the memory its connections took goes back to the system a moment after
  // each halving of the count, down to the last few.
  void scheduleTrim(std::chrono::milliseconds after);
  void trim();

  // The most connections held since memory was last given back, and whether they were a crowd.
  std::size_t peak_ = 0;
  bool crowd_ = false;
  bool trimScheduled_ = false;
  static constexpr std::size_t kCrowd = 1000;
  static constexpr std::size_t kCrowdGone = 64;
  // Lets the closing connections of a burst be freed first, and gives back once for them all.
  static constexpr std::chrono::seconds kTrimDelay{1};
  asio::io_context ctx_{1};
  asio::steady_timer trimTimer_{ctx_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace http::internal
