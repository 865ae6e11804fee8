// conn_writer: the ResponseWriter of one request on a live connection (unit-private).
// The answer is held back up to kBufferBeforeCommit so that it can carry a Content-Length;
// past that, or after Flush, it goes out chunked (HTTP/1.1) or until the connection closes
// (HTTP/1.0). The content type is sniffed from the first bytes when the handler set none.
// Writes go straight to the socket from the handler thread, waiting (up to kWriteStallTimeout)
// while the client drains.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace http::internal {

// Where the bytes of an answer go: straight to the socket (from a handler thread), or into
// memory for the event loop to send (an answer made on the loop itself).
class Sink {
 public:
  virtual ~Sink() = default;
  // False once the client cannot be reached any more.
  virtual bool Send(std::string_view data) = 0;
};

class SocketSink final : public Sink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool Send(std::string_view data) override;

 private:
  int fd_;
};

class BufferSink final : public Sink {
 public:
  bool Send(std::string_view data) override {
    out.append(data);
    return true;
  }
  std::string out;
};

class ConnWriter final : public ResponseWriter {
 public:
  // `http10`: the request was HTTP/1.0; `keepAlive`: the client will take another request.
  ConnWriter(Sink& sink, bool http10, bool head, bool keepAlive, std::stop_source stop)
      : sink_(sink), http10_(http10), head_(head), keepAlive_(keepAlive), stop_(std::move(stop)) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;
  bool Flush() override;
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }
  bool TickAfterReturn(Ticker ticker) override;

  // The ticker a handler left, if any; the answer is then neither finished nor closed here.
  // On a HEAD request the stream has no body to go on with: it ends at once.
  std::optional<Ticker> TakeTicker();
  bool Chunked() const { return chunked_; }

  // Completes the answer once the handler has returned. False when the connection must
  // close (client gone, length not kept, or no keep-alive).
  bool Finish();

 private:
  void commit(bool final);
  void decideFraming(bool final);
  std::string head() const;
  void sendPending();
  void send(std::string_view data);

  Sink& sink_;
  bool http10_;
  bool head_;
  bool keepAlive_;
  std::stop_source stop_;
  Headers header_;  // what the handler edits
  Headers sent_;    // the headers as of WriteHeader: what goes out
  int status_ = 0;
  bool committed_ = false;  // status line and headers are on the wire
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> declared_;  // Content-Length the answer promises
  std::uint64_t written_ = 0;              // body bytes the handler handed over
  std::string pending_;                    // body bytes not yet sent
  std::optional<Ticker> ticker_;
};

}  // namespace http::internal
