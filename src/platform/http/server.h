// server: the listener and its connections, event-driven. A few event-loop threads accept,
// wait for and read every request (head and body, under the deadlines of limits.h), and hand
// each complete request to a handler thread; the handler answers synchronously, writing straight
// to the socket, and the connection then returns to its loop for the next request. Requests
// whose handlers never block, or answer from memory when they can (ServerOptions::placement),
// are answered on the loop itself, without that hand-over. An idle or
// slow client costs no thread and about 1 KB; a stream handed to a Ticker costs no thread
// either (see connection.h). Client input never ends the process: every fault ends its own
// connection, with an answer while one can still be sent (request_reader.h lists them).
// Threads: Listen then Serve from one thread; Shutdown and Drain from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/limits.h"
#include "platform/result.h"

namespace http {

// What one request may send as its body, decided once its head is in.
struct BodyAllowance {
  std::size_t bytes = kMaxBodyBytes;
  // The client has shown no session: its body is charged as it arrives, within the anonymous
  // part of the body budget and its address's share of that part (limits.h).
  bool anonymous = false;
};

struct ServerOptions {
  // Lowered to what the process's descriptor limit allows (see RaiseDescriptorLimit).
  int maxConnections = kMaxConnections;
  int loopThreads = 0;  // 0: one per four cores, between 1 and 4
  int maxHandlerThreads = kMaxHandlerThreads;
  int handlerRunners = 0;  // handlers running at once before requests wait; 0: one per core
  std::chrono::milliseconds headTimeout = kHeadReadTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds bodyRateWindow = kBodyRateWindow;
  std::size_t bodyMinBytes = kBodyMinBytes;
  std::chrono::milliseconds bodyTimeout = kBodyReadTimeout;
  // Request-body bytes all connections together hold at once (heads waiting to be parsed count
  // too, past kUnchargedInputBytes each); a request with no room left is answered 503 with a
  // Retry-After, and its connection closes. Anonymous bytes (bodies `bodyLimit` calls anonymous,
  // and those heads) are charged as they arrive, within a part of it and a share of that part
  // per client address (limits.h). A body larger than the most it could ever hold (the whole
  // budget, or for an anonymous body its address's share) gets 413.
  std::size_t bodyBudget = kBodyBudgetBytes;
  // The body limit of one request, and whether it is anonymous, asked on the event loop once its
  // head is in (only when a body follows), so it must be quick and never block. Unset: every
  // body may reach the limit and is charged as a vouched one.
  std::function<BodyAllowance(const Request& head)> bodyLimit;
  // Fields that every answer the server makes itself (to a request it could not read) carries,
  // as the handler's answers do.
  Headers ownAnswerHeaders;
  // Where each request is answered (asked on the event loop once its head and body are in, so
  // it must be quick). kLoop and kTry answers are made on the event loop itself, without the
  // hand-over to a handler thread and back, gathered in memory and then sent; a kTry handler
  // that hands over (ResponseWriter::OnLoop) goes to a handler thread as a kThread one does.
  // Unset: every request goes to a handler thread.
  std::function<Placement(const Request&)> placement;
};

class Server {
 public:
  explicit Server(Handler handler, const ServerOptions& options = {});
  // Ends every connection (handlers are told to stop) and waits for their handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` (":4000", "127.0.0.1:0", "[::1]:8080"); returns the bound port.
  Result<int> Listen(std::string_view address);
  // Accepts until the listener fails or Shutdown/Drain is called; the error says why.
  Status Serve();
  // Closes the listener; open connections go on until the server is destroyed.
  void Shutdown();
  // Closes the listener and ends the connections gracefully: requests under way finish (their
  // answers close the connection), idle connections close, streams end. Those still open after
  // `grace` are cut off, their handlers told to stop, and it waits up to `cutOff` more for those
  // handlers to return. True when every connection has ended; false when a handler that ignores
  // its stop is still running then (the server's end would wait for it).
  bool Drain(std::chrono::milliseconds grace, std::chrono::milliseconds cutOff);
  // The number of connections held open at most.
  int ConnectionBound() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open descriptors to the hard limit; returns the limit now in force.
long RaiseDescriptorLimit();

// Listen and Serve in one call.
Status ListenAndServe(std::string_view address, Handler handler);

}  // namespace http
