#include "platform/http/conn_writer.h"

#include <fcntl.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"
#include "platform/http/socket.h"

namespace http::internal {
namespace {

// "Name: value\r\n". A value copied from client input must never split the header block.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  const std::size_t from = out.size();
  out += value;
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

std::string statusLine(bool http10, int status) {
  std::string line = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  const std::string_view text = StatusText(status);
  line += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  line += "\r\n";
  return line;
}

// The Date of answers, formatted once a second per thread.
const std::string& currentDate() {
  thread_local std::time_t at = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

}  // namespace

bool SocketSink::Send(std::string_view data) { return SendAll(fd_, data); }

std::int64_t SocketSink::SendFile(int file, std::int64_t offset, std::int64_t length) {
  std::int64_t sent = 0;
  while (sent < length) {
    off_t at = static_cast<off_t>(offset + sent);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, 1 << 30));
    const ssize_t n = ::sendfile(fd_, file, &at, want);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        WaitFor(fd_, POLLOUT, kWriteStallTimeout)) {
      continue;
    }
    break;  // the client has gone, stopped reading, or the file ended early
  }
  return sent;
}

bool BufferSink::Send(std::string_view data) {
  if (pieces.empty() || pieces.back().file) pieces.emplace_back();
  pieces.back().bytes.append(data);
  return true;
}

// By value for the overrides, which keep the body (BufferSink).
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool Sink::SendShared(std::string head, std::shared_ptr<const std::string> body) {
  head += *body;
  return Send(head);
}

// The body stays where it is kept: the loop sends it from there, after the head.
bool BufferSink::SendShared(std::string head, std::shared_ptr<const std::string> body) {
  Send(head);
  pieces.emplace_back().shared = std::move(body);
  return true;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): by value for BufferSink, which keeps it
bool Sink::SendOwned(std::string head, std::string body) {
  head += body;
  return Send(head);
}

// The answer a handler made on the loop stays where it was made: the loop sends the head and
// the body as two pieces, in one write, without copying either again.
bool BufferSink::SendOwned(std::string head, std::string body) {
  pieces.emplace_back().bytes = std::move(head);
  if (!body.empty()) pieces.emplace_back().bytes = std::move(body);
  return true;
}

std::int64_t BufferSink::SendFile(int file, std::int64_t offset, std::int64_t length) {
  OutPiece piece;
  piece.file = sys::Fd(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!piece.file) return 0;
  piece.offset = offset;
  piece.length = length;
  pieces.push_back(std::move(piece));
  return length;
}

std::string Chunk(std::string_view data) {
  char size[24];
  const auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

bool ConnWriter::TickAfterReturn(Ticker ticker) {
  // Only an answer already on the wire with open-ended framing can go on piece by piece.
  if (!committed_ || failed_ || declared_ || (!chunked_ && !closeAfter_ && !head_)) return false;
  sendPending();
  if (failed_) return false;
  ticker_ = std::move(ticker);
  return true;
}

std::optional<Ticker> ConnWriter::TakeTicker() {
  if (!ticker_) return std::nullopt;
  if (head_) {
    if (ticker_->ended) ticker_->ended();
    ticker_.reset();
    return std::nullopt;
  }
  return std::exchange(ticker_, std::nullopt);
}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (status < 200 && status != 101) {
    // Informational answers go out at once and leave the final answer to come.
    std::string out = statusLine(http10_, status);
    for (const auto& [k, v] : header_.All()) appendField(out, k, v);
    out += "\r\n";
    send(out);
    return;
  }
  status_ = status;
  sent_ = header_;
  if (sent_.Has("Content-Length")) {
    declared_ = decimal::Parse<std::uint64_t>(sent_.Get("Content-Length"));
    if (!declared_) sent_.Del("Content-Length");  // a bad value is dropped, not sent
  }
}

// The answer leaves in one write, its head made from the fields set so far and the prepared
// text, as commit would make it: Date and Connection last.
void ConnWriter::WritePrepared(const PreparedAnswer& answer, bool withBody) {
  const bool clash = header_.Has("Transfer-Encoding") ||
                     std::any_of(answer.fields.begin(), answer.fields.end(),
                                 [&](const auto& field) { return header_.Has(field.first); });
  if (status_ != 0 || clash || !BodyAllowed(answer.status)) {
    return ResponseWriter::WritePrepared(answer, withBody);
  }
  status_ = answer.status;
  declared_ = answer.body->size();
  if (ascii::EqualFold(header_.Get("Connection"), "close")) closeAfter_ = true;
  const char* connection = closeAfter_ || !keepAlive_ ? "close" : http10_ ? "keep-alive" : nullptr;
  const bool body = withBody && !head_;
  std::string out = statusLine(http10_, status_);
  out.reserve(out.size() + 512 + answer.fieldLines.size());
  for (const auto& [k, v] : header_.All()) {
    if (IsToken(k) && !(connection && k == "Connection")) appendField(out, k, v);
  }
  out += answer.fieldLines;
  if (!header_.Has("Date")) appendField(out, "Date", currentDate());
  if (connection) appendField(out, "Connection", connection);
  out += "\r\n";
  committed_ = true;
  bool sent = true;
  if (body && !answer.body->empty()) {
    written_ = answer.body->size();
    sent = sink_.SendShared(std::move(out), answer.body);
  } else {
    sent = sink_.Send(out);
  }
  if (!sent) {
    failed_ = true;
    stop_.request_stop();
  }
}

std::size_t ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_) || failed_) return 0;
  if (declared_ && !head_ && written_ + data.size() > *declared_) return 0;
  written_ += data.size();
  if (head_) {
    // Kept only to sniff the type and count the length; a HEAD answer carries no body.
    if (!committed_) {
      if (pending_.size() <= kBufferBeforeCommit) {
        pending_.append(data.substr(0, kBufferBeforeCommit + 1 - pending_.size()));
      }
      if (pending_.size() > kBufferBeforeCommit) commit(false);
    }
    return data.size();
  }
  if (committed_ && !chunked_ && pending_.empty() && data.size() >= kWriteBuffer) {
    send(data);  // a large piece goes out as it is, without a copy into the buffer
    return failed_ ? 0 : data.size();
  }
  pending_.append(data);
  if (!committed_) {
    // With its length and type declared, nothing is left to learn from the body: the head goes
    // out now, so a large body streams instead of piling up in memory first.
    const bool headKnown = declared_ && sent_.Has("Content-Type");
    if (headKnown || pending_.size() > kBufferBeforeCommit) commit(false);
  } else if (pending_.size() >= kWriteBuffer) {
    sendPending();
  }
  return failed_ ? 0 : data.size();
}

std::int64_t ConnWriter::WriteFile(int fd, std::int64_t offset, std::int64_t length) {
  if (status_ == 0) WriteHeader(200);
  // Only a body of declared length goes from the file to the socket untouched; anything else
  // (a HEAD answer, chunks, a sniffed type) takes the ordinary way.
  // A small stretch is cheaper read: it leaves with the head in one write.
  if (head_ || !declared_ || chunked_ || !BodyAllowed(status_) ||
      (!committed_ && !sent_.Has("Content-Type")) || length <= kSendFileFrom) {
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  if (failed_ || length <= 0 || written_ + static_cast<std::uint64_t>(length) > *declared_)
    return 0;
  if (!committed_) {
    commit(false);
  } else {
    sendPending();
  }
  if (failed_) return 0;
  const std::int64_t sent = sink_.SendFile(fd, offset, length);
  written_ += static_cast<std::uint64_t>(sent);
  if (sent < length) {
    failed_ = true;
    stop_.request_stop();
  }
  return sent;
}

bool ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!committed_) commit(false);
  sendPending();
  return !failed_;
}

bool ConnWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    commit(true);
  } else {
    sendPending();
    if (chunked_) send("0\r\n\r\n");
  }
  // The client is still waiting for bytes that will never come: only a close ends it.
  if (declared_ && !head_ && BodyAllowed(status_) && written_ < *declared_) closeAfter_ = true;
  return !failed_ && !closeAfter_ && keepAlive_;
}

void ConnWriter::decideFraming(bool final) {
  Headers& h = sent_;
  const bool bodyOK = BodyAllowed(status_);
  const bool handlerTE = h.Has("Transfer-Encoding");
  h.Del("Transfer-Encoding");  // framing is the server's business
  if (!bodyOK) {
    if (status_ == 204 || status_ < 200) h.Del("Content-Length");
    return;
  }
  if (declared_) return;
  if (final && !handlerTE && (!head_ || written_ > 0)) {
    h.Set("Content-Length", std::to_string(written_));
    declared_ = written_;
    return;
  }
  if (head_) return;
  if (!http10_) {
    h.Set("Transfer-Encoding", "chunked");
    chunked_ = true;
    return;
  }
  closeAfter_ = true;  // an HTTP/1.0 answer of unknown length ends with the connection
}

// A whole text answer, buffered here before its head went out, leaves gzipped when the client
// takes gzip and it is worth it. The answer varies with Accept-Encoding either way.
void ConnWriter::compressIfWorth(bool final) {
  Headers& h = sent_;
  if (!final || declared_ || status_ != 200 || h.Has("Content-Encoding") ||
      h.Has("Transfer-Encoding") || pending_.size() < kCompressFrom ||
      written_ != pending_.size() || !Compressible(h.Get("Content-Type"))) {
    return;
  }
  h.Add("Vary", "Accept-Encoding");
  if (!gzipOK_) return;
  auto packed = Gzip(pending_);
  if (!packed || packed->size() >= pending_.size()) return;
  pending_ = std::move(*packed);
  written_ = pending_.size();
  h.Set("Content-Encoding", "gzip");
}

void ConnWriter::commit(bool final) {
  Headers& h = sent_;
  if (!h.Has("Content-Type") && !h.Has("Transfer-Encoding") && BodyAllowed(status_) &&
      !pending_.empty()) {
    h.Set("Content-Type", SniffContentType(pending_));
  }
  if (!h.Has("Date")) h.Set("Date", currentDate());
  compressIfWorth(final);
  decideFraming(final);
  // A handler may end the connection after its answer by saying so.
  if (ascii::EqualFold(h.Get("Connection"), "close")) closeAfter_ = true;
  if (closeAfter_ || !keepAlive_) {
    h.Set("Connection", "close");
  } else if (http10_) {
    h.Set("Connection", "keep-alive");
  }
  std::string out = head();
  committed_ = true;
  if (head_ || !BodyAllowed(status_)) {
    pending_.clear();
  } else if (!pending_.empty() && !chunked_) {
    if (!failed_ && !sink_.SendOwned(std::move(out), std::exchange(pending_, std::string()))) {
      failed_ = true;
      stop_.request_stop();
    }
    return;
  } else if (!pending_.empty()) {
    out += Chunk(pending_);
    pending_.clear();
  }
  send(out);
}

std::string ConnWriter::head() const {
  std::string out = statusLine(http10_, status_);
  for (const auto& [k, v] : sent_.All()) {
    if (IsToken(k)) appendField(out, k, v);  // a name that is not a token would corrupt the head
  }
  out += "\r\n";
  return out;
}

void ConnWriter::sendPending() {
  if (pending_.empty() || head_) return;
  send(chunked_ ? Chunk(pending_) : pending_);
  pending_.clear();
}

void ConnWriter::send(std::string_view data) {
  if (failed_ || data.empty()) return;
  if (!sink_.Send(data)) {
    failed_ = true;
    stop_.request_stop();
  }
}

}  // namespace http::internal
