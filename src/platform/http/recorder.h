// recorder: a ResponseWriter that keeps the answer in memory, for unit tests of handlers and
// for handlers that wrap another one's answer in a page.
// It behaves as the server does where a handler can tell: headers are taken at the first
// WriteHeader or Write, the first Write sends 200, the type is sniffed when none was set.
// For streaming answers it keeps each write and where each flush came, can refuse to flush
// as a connection that cannot stream does, and can end the request after a number of flushes.
// With `takesTicker` it keeps the Ticker a handler hands over, for the test to drive. With
// `onLoop` it stands for the server's event loop (ResponseWriter::OnLoop) and records a
// hand-over.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return live_; }
  void WriteHeader(int status) override {
    if (code != 0) return;
    code = status;
    headers = live_;
  }
  std::size_t Write(std::string_view data) override {
    if (code == 0) WriteHeader(200);
    if (code == 204 || code == 304 || code < 200) return 0;
    // Sniffed from the first write (the server looks at up to its first 64 KiB).
    if (!wroteBody_ && !data.empty() && !headers.Has("Content-Type") &&
        !headers.Has("Transfer-Encoding")) {
      headers.Set("Content-Type", SniffContentType(data));
    }
    wroteBody_ = wroteBody_ || !data.empty();
    body.append(data);
    writes.emplace_back(data);
    return data.size();
  }
  bool Flush() override {
    if (!canFlush) return false;
    if (code == 0) WriteHeader(200);
    ++flushes;
    flushedAfter.push_back(writes.size());
    if (flushes == stopAtFlush) stop.request_stop();
    return true;
  }
  bool HeadersSent() const override { return code != 0; }
  int Status() const override { return code; }
  void WritePrepared(const PreparedAnswer& answer, bool withBody) override {
    ++prepared;
    ResponseWriter::WritePrepared(answer, withBody);
  }
  bool OnLoop() const override { return onLoop && !handedOver; }
  void HandOver() override { handedOver = onLoop; }
  std::function<void()> HoldAnswer() override {
    if (!OnLoop()) return nullptr;
    ++holds;
    return [this] { ++releases; };
  }
  bool TickAfterReturn(Ticker t) override {
    if (!takesTicker || flushes == 0) return false;
    ticker = std::move(t);
    return true;
  }

  int code = 0;     // 0 until WriteHeader or Write
  Headers headers;  // as sent
  std::string body;
  std::vector<std::string> writes;  // the body as each Write gave it
  int prepared = 0;                 // answers sent whole, made beforehand (a file kept in memory)
  int flushes = 0;
  std::vector<std::size_t> flushedAfter;  // for each Flush, how many writes came before it

  bool canFlush = true;  // false: Flush refuses and sends nothing
  // Requested when `flushes` reaches `stopAtFlush` (0: never); give the handler's request
  // stop.get_token() to have the client go away in the middle of a stream.
  std::stop_source stop;
  int stopAtFlush = 0;
  bool takesTicker = false;
  std::optional<Ticker> ticker;  // what the handler handed over
  bool onLoop = false;
  bool handedOver = false;  // the handler asked for a handler thread (what it wrote is void)
  // Answers held back on the loop, and let go (from any thread: read them once it has).
  int holds = 0, releases = 0;

 private:
  Headers live_;
  bool wroteBody_ = false;
};

}  // namespace http
