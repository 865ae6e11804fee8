// client: one HTTP(S) exchange over libcurl. An easy handle per call (no shared state, so any
// thread may call), an overall time limit per exchange, and cancellation through a stop token
// checked from curl's progress callback, and a bound on the answer body so that a peer can never
// make the process hold more than that. No retries, no redirects followed, no proxy settings.
// curl_global_init must run once before threads start (GlobalInit, from main and test mains).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace client {

// The services answer with small JSON documents; anything near this size is a broken or hostile
// peer, and reading on would let it fill the memory of the process.
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{15000};    // from sending to the end of the answer body
  std::size_t maxBodyBytes = kMaxAnswerBytes;  // a longer answer body is an Upstream error
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::string Header(std::string_view name) const;  // first value, case-insensitive; ""
};

// Performs the exchange. Transport failures (no connection, time limit) are ErrorCode::Upstream
// with curl's message, an answer body over `maxBodyBytes` is ErrorCode::Upstream
// "client: answer larger than N bytes"; a fired stop token is ErrorCode::Cancelled "context
// canceled".
Result<Response> Do(const Request& request, std::stop_token stop = {});

// A transfer whose answer body goes piece by piece to the caller instead of into memory, for
// files of any size: the exchange has no overall limit (request.timeout and maxBodyBytes are not
// used) but ends when fewer than one byte a second arrives for `stall`, and connecting is bounded
// by `connect`.
struct StreamHooks {
  // Called once, when the final answer's head is in and before its body: false refuses the
  // body (the exchange then ends without error, its Response telling the status and headers).
  std::function<bool(const Response& head)> onHead;
  // Each piece of the body, in order; false ends the exchange with ErrorCode::Internal and
  // `sinkError`'s text.
  std::function<bool(std::string_view piece)> onBody;
  std::function<std::string()> sinkError;
  std::chrono::seconds stall{60};
  std::chrono::seconds connect{15};
  // The socket's receive buffer (SO_RCVBUF), set before connecting so that the window offered
  // to the peer is sized by it; 0 leaves the system's, which grows with the transfer (to tens of
  // megabytes on a fast link). What the buffer holds is lost when the process dies: a caller
  // that must bound what a crash loses sets it.
  int receiveBuffer = 0;
  // The largest piece given to onBody (curl's buffer); 0: curl's default.
  long pieceBytes = 0;
};

// Performs the exchange of `request` with `hooks`. Errors as Do's ("context canceled" when
// `stop` fired), and a stall is ErrorCode::Upstream with curl's message. The Response holds the
// status and headers (its body stays empty).
Result<Response> Stream(const Request& request, const StreamHooks& hooks, std::stop_token stop);

// Calls curl_global_init once; safe to call again.
void GlobalInit();

}  // namespace client
