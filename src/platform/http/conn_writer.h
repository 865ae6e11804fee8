// conn_writer: the ResponseWriter of one request on a live connection (unit-private).
// The answer is held back up to kBufferBeforeCommit so that it can carry a Content-Length;
// past that, or after Flush, it goes out chunked (HTTP/1.1) or until the connection closes
// (HTTP/1.0). The content type is sniffed from the first bytes when the handler set none.
// Writes go to a Sink: straight to the socket from a handler thread, waiting (up to
// kWriteStallTimeout) while the client drains, or into pieces the event loop sends. File bodies
// of declared length go out with sendfile(2). A complete text answer over kCompressFrom is
// gzipped when the client accepts it ("Vary: Accept-Encoding" either way).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/sys/sys.h"

namespace http::internal {

// Where the bytes of an answer go: straight to the socket (from a handler thread), or into
// memory for the event loop to send (an answer made on the loop itself).
class Sink {
 public:
  virtual ~Sink() = default;
  // False once the client cannot be reached any more.
  virtual bool Send(std::string_view data) = 0;
  // Sends `head` and then `body`, which may be kept elsewhere meanwhile (a file in memory) and
  // never changes. By default the two leave as one piece.
  virtual bool SendShared(std::string head, std::shared_ptr<const std::string> body);
  // Sends `head` and then `body`, both given over. By default the two leave as one piece.
  virtual bool SendOwned(std::string head, std::string body);
  // Sends `length` bytes of `file` from `offset`; the bytes taken (all, unless the client went
  // away or the file ended early).
  virtual std::int64_t SendFile(int file, std::int64_t offset, std::int64_t length) = 0;
};

class SocketSink final : public Sink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool Send(std::string_view data) override;
  std::int64_t SendFile(int file, std::int64_t offset, std::int64_t length) override;

 private:
  int fd_;
};

// A piece of an answer kept for the event loop: bytes of its own or shared (a file kept in
// memory), or a stretch of a file (its own descriptor, so the handler may close its copy).
struct OutPiece {
  std::string bytes;
  std::shared_ptr<const std::string> shared;
  sys::Fd file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string_view Memory() const { return shared ? std::string_view(*shared) : bytes; }
};

class BufferSink final : public Sink {
 public:
  bool Send(std::string_view data) override;
  bool SendShared(std::string head, std::shared_ptr<const std::string> body) override;
  bool SendOwned(std::string head, std::string body) override;
  std::int64_t SendFile(int file, std::int64_t offset, std::int64_t length) override;
  std::vector<OutPiece> pieces;
};

class ConnWriter final : public ResponseWriter {
 public:
  // `http10`: the request was HTTP/1.0; `keepAlive`: the client will take another request;
  // `gzipOK`: it accepts gzip, so a complete text answer over kCompressFrom is compressed.
  ConnWriter(Sink& sink, bool http10, bool head, bool keepAlive, bool gzipOK, std::stop_source stop)
      : sink_(sink),
        http10_(http10),
        head_(head),
        keepAlive_(keepAlive),
        gzipOK_(gzipOK),
        stop_(std::move(stop)) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;
  bool Flush() override;
  std::int64_t WriteFile(int fd, std::int64_t offset, std::int64_t length) override;
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }
  bool TickAfterReturn(Ticker ticker) override;
  void WritePrepared(const PreparedAnswer& answer, bool withBody) override;
  bool OnLoop() const override { return onLoop_ && !handedOver_; }
  void HandOver() override { handedOver_ = onLoop_; }
  std::function<void()> HoldAnswer() override { return OnLoop() && hold_ ? hold_() : nullptr; }

  // The handler runs on the event loop, into a BufferSink, and may hand the request over;
  // `hold` holds its answer back (see HoldAnswer) and gives the callable that lets it go.
  void TryOnLoop(std::function<std::function<void()>()> hold) {
    onLoop_ = true;
    hold_ = std::move(hold);
  }
  // The handler handed the request over: what it wrote is to be dropped, with this writer.
  bool HandedOver() const { return handedOver_; }

  // The ticker a handler left, if any; the answer is then neither finished nor closed here.
  // On a HEAD request the stream has no body to go on with: it ends at once.
  std::optional<Ticker> TakeTicker();
  bool Chunked() const { return chunked_; }

  // Completes the answer once the handler has returned. False when the connection must
  // close (client gone, length not kept, or no keep-alive).
  bool Finish();

 private:
  void commit(bool final);
  void compressIfWorth(bool final);
  void decideFraming(bool final);
  std::string head() const;
  void sendPending();
  void send(std::string_view data);

  Sink& sink_;
  bool http10_;
  bool head_;
  bool keepAlive_;
  bool gzipOK_;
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
  bool onLoop_ = false;
  bool handedOver_ = false;
  std::function<std::function<void()>()> hold_;
};

}  // namespace http::internal
