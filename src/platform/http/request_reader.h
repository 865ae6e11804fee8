// request_reader: the bytes one connection receives, turned into requests one after the other
// (pipelining included) under the bounds of limits.h (unit-private). It does no I/O and keeps
// no clock: the connection hands it what arrived and asks what it has, so whole raw byte streams
// can be fed to it directly (fuzz/http_conn_reader.cc does).
//
// Faults end the connection with the status to answer, while one can still be sent: 431 for a
// head (or one field) over the head limit, 413 for a body over the body limit, 400 for malformed
// framing or a request target the router cannot take ("*", the authority form), 505 for a
// well-formed request line with an HTTP version other than 1.0 and 1.1, 501 for a transfer
// coding other than chunked, 417 for an expectation other than 100-continue, 503 for a body the
// shared body budget has no room for (see body_budget.h: a vouched body's declared length is
// charged before any of it is read, an anonymous body's bytes as they arrive, though a declared
// length that could not fit now is refused from the head all the same), or a head whose bytes
// waiting to be parsed need more room than the budget has left beyond the uncharged part
// (limits.h; charged as anonymous bytes); 0 when the client went away mid-request.
// Threads: one connection's; not shared (the budget it charges is).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/body_budget.h"
#include "platform/http/http.h"
#include "platform/http/limits.h"
#include "platform/http/server.h"

namespace http::internal {

struct ReaderLimits {
  std::size_t headBytes = kMaxHeadBytes;
  std::size_t bodyBytes = kMaxBodyBytes;
  // What every body is charged against; none: bodies are bounded one by one only.
  BodyBudget* budget = nullptr;
  // Received bytes waiting to be parsed (a head under way) that are not charged to it.
  std::size_t unchargedInput = kUnchargedInputBytes;
  // This request's body limit and whether it is anonymous, asked once its head is in (only when
  // a body follows); none: the whole limit, vouched.
  std::function<BodyAllowance(const Request& head)> bodyLimitFor = nullptr;
};

// A complete request and how its connection goes on after the answer.
struct ReadRequest {
  Request request;
  bool http10 = false;
  bool keepAlive = false;
  // The budget its body holds, given back when the request goes.
  BodyBudget::Charge bodyCharge;
};

class RequestReader {
 public:
  enum class Step {
    kNeedMore,  // nothing complete: read more
    kHead,      // the current request's head is in and admitted; its body is still to come
    kRequest,   // a whole request is ready: Take it
    kFailed,    // the connection must end; FailStatus() is the answer (0: none)
  };

  // `client`: the address whose share its anonymous bytes are charged to.
  explicit RequestReader(ReaderLimits limits = {}, AddressKey client = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  void Append(std::string_view bytes);
  // Parses what was appended so far. kHead comes once per request that has a body to read.
  Step Next();
  // The client closed its side: a request under way fails without an answer.
  void EndOfInput();
  // Bytes of a request not yet complete have arrived (a head or body is under way).
  bool Started() const;
  // The current request's head is complete (its body may still be coming).
  bool InBody() const;
  // Received bytes not parsed yet (the start of a next, pipelined request).
  std::size_t Buffered() const { return in_.size(); }
  // Body bytes of the current request received so far.
  std::size_t BodyReceived() const;
  // The admitted head asked for "100 Continue" and its body has not begun.
  bool ExpectsContinue() const;
  // After kRequest: the request, and the reader is ready for the next one.
  ReadRequest Take();
  int FailStatus() const { return failStatus_; }

 private:
  class Parser;
  Step fail(int status);
  // The checks between a complete head and its body; 0 when the head is admitted.
  int admit();
  int admitBody();

  bool roomForInput(std::size_t size);
  void dropInput();

  ReaderLimits limits_;
  AddressKey client_;
  std::string in_;  // received, not yet parsed
  // in_'s buffer beyond the uncharged part: whoever sends a head is not known before it parses.
  BodyBudget::Charge inputCharge_{limits_.budget, client_};
  bool inputOverBudget_ = false;
  std::unique_ptr<Parser> parser_;
  bool headReported_ = false;
  bool failed_ = false;
  int failStatus_ = 0;
};

}  // namespace http::internal
