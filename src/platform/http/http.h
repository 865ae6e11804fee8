// http: the HTTP/1.1 server layer every handler is written against.
// A Handler gets a ResponseWriter and a Request. Headers stay mutable until the first
// WriteHeader or Write; the first Write without WriteHeader sends 200; with no Content-Type
// set, the type is sniffed from the first bytes written (WHATWG MIME sniffing). Flush() turns
// the answer into a chunked stream. HEAD answers send no body. A long stream can go on without
// a thread once its handler returns (TickAfterReturn).
// Threads: a handler runs on a handler thread of the server, or on its event loop (see
// Placement); its Request and ResponseWriter belong to that call. A handler that throws ends
// only its own connection (logged on stderr).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace http {

// Header names compared without regard to case, stored in canonical form ("Hx-Redirect").
class Headers {
 public:
  static std::string Canonical(std::string_view name);

  std::string Get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);  // replaces every value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // canonical name, value
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int maxAge = 0;        // 0: no Max-Age; < 0: "Max-Age=0" (delete now); > 0: seconds
  std::string sameSite;  // "", "Lax", "Strict", "None"
  bool httpOnly = false;
  bool secure = false;
  std::string Serialize() const;  // the Set-Cookie value
};

// Form or query values: key -> values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

class Request {
 public:
  std::string method;
  std::string target;   // request target exactly as received ("/a%2Fb?x=1")
  std::string path;     // decoded path ("/a/b")
  std::string rawPath;  // escaped path as received; "" when it equals the plain encoding of path
  std::string rawQuery;
  Headers headers;
  std::string body;
  std::string remoteAddr;
  std::map<std::string, std::string, std::less<>> vars;     // route variables ("id")
  std::map<std::string, std::string, std::less<>> context;  // set by wrappers ("username")
  std::stop_token stop;                                     // fires when the client goes away

  // Value of the first cookie of that name; nullopt when there is none.
  std::optional<std::string> CookieValue(std::string_view name) const;
  // The same value as a view into the Cookie header, valid while the headers are unchanged.
  std::optional<std::string_view> CookieView(std::string_view name) const;
  // First value of `name` from the body (URL-encoded or multipart), else from the query; "".
  std::string FormValue(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;  // first value from the query, or ""
  std::string Var(std::string_view name) const;         // route variable, or ""
  // Whether the form reads cleanly by the strict decoders' rules: every escape of the query and
  // (for a POST, PUT or PATCH with a URL-encoded body) of the body is valid, no pair holds the
  // obsolete ";" separator, and neither holds more than kMaxFormPairs pairs (limits.h), past
  // which it gives no values. FormValue reads leniently otherwise.
  bool FormParses() const;
  std::string ContextValue(std::string_view key) const;

 private:
  void parseFormOnce() const;
  mutable bool formParsed_ = false;
  mutable Values form_;   // body values
  mutable Values query_;  // query values
};

// The rest of a streamed answer, produced without a thread of its own: once the handler has
// returned, the server calls `next` every `every` on its event loop and sends what it returns
// (nothing when empty) at once. `next` must not block. `ended` runs once when the stream is
// over: the client went away, a write failed, or the server is stopping.
struct Ticker {
  std::chrono::milliseconds every{1000};
  std::function<std::string()> next;
  std::function<void()> ended;
};

// An answer made once and sent many times (a file kept in memory): its status, the header
// fields it adds to those already set (Content-Length of `body` among them), the same fields as
// the text of a head ("Name: value\r\n" each), and the body, shared with the answers still
// going out. Made by Prepare; never changed after.
struct PreparedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string fieldLines;
  std::shared_ptr<const std::string> body;
};

// A PreparedAnswer of `fields` (canonical names, values without line breaks) and `body`; it
// adds the Content-Length.
PreparedAnswer Prepare(int status, std::vector<std::pair<std::string, std::string>> fields,
                       std::string body);

// Where the server answers a request: on a handler thread (the handler may block); on the event
// loop that read it (its handler never blocks: no database, no outside service, no waiting on
// the client); or tried on the loop first, answered there when everything it needs is in
// memory and handed to a handler thread otherwise (ResponseWriter::OnLoop).
enum class Placement { kThread, kLoop, kTry };

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // True while a request placed kTry runs on the event loop and has not been handed over. The
  // handler, and every wrapper in front of it, must then not block: when it needs more than
  // memory (the database, a file to read, a write that may wait) it calls HandOver and returns.
  // What it wrote is dropped, and the server runs the handler again for the same request on a
  // handler thread, with a fresh writer. So on the loop a handler changes nothing but its
  // answer, which is held in memory and leaves only once the handler has returned.
  virtual bool OnLoop() const { return false; }
  virtual void HandOver() {}
  // On the loop: the answer, once the handler has returned, leaves only when the callable this
  // gives has been called (once, from any thread): for an answer that must come after
  // something the handler started without waiting for it (its log line). nullptr elsewhere, or
  // when the writer cannot hold its answer.
  virtual std::function<void()> HoldAnswer() { return nullptr; }
  virtual Headers& Header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends 200 and the headers first when nothing was sent yet. Returns bytes accepted (0 once
  // the client has gone).
  virtual std::size_t Write(std::string_view data) = 0;
  // Sends what is buffered now (chunked from then on). False when the connection cannot stream.
  virtual bool Flush() = 0;
  virtual bool HeadersSent() const = 0;
  virtual int Status() const = 0;  // 0 until sent
  // Sends `length` bytes of the open file `fd` from `offset` as part of the body. When the
  // answer's length is declared the server has the kernel send them (sendfile(2)); otherwise,
  // and by default, they are read and written. Returns the bytes accepted (fewer when the
  // client has gone or the file ended early).
  virtual std::int64_t WriteFile(int fd, std::int64_t offset, std::int64_t length);
  // Sends `answer` whole, after the header fields set so far, with its body unless `withBody`
  // is false (a HEAD request). Nothing may have been sent yet, and none of the answer's fields
  // may be set already. By default the fields are added and the body written; the server sends
  // the whole answer in one write.
  virtual void WritePrepared(const PreparedAnswer& answer, bool withBody);
  // After a successful Flush: the answer goes on with `ticker` once the handler returns. False
  // when this writer cannot do that (nothing changes; the handler streams on its own thread).
  // NOLINTNEXTLINE(performance-unnecessary-value-param): by value for the writers that keep it
  virtual bool TickAfterReturn(Ticker /*ticker*/) { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain-text error answer: drops Content-Length, sets "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", sends `status`, writes `message` and a line feed.
void TextError(ResponseWriter& w, int status, std::string_view message);

// The status a failed operation is answered with, by its ErrorCode: the one mapping every
// handler uses. NotFound 404 (nothing has the key asked for), Invalid 400 (what the client sent
// is refused); every other failure (the database, an outside service, a stop, a conflict the
// route did not foresee) 500.
int StatusOf(ErrorCode code);

// What a route answers its failures with, by status; an empty text stands for the error's own
// message.
struct FailureTexts {
  std::string_view notFound;  // 404
  std::string_view failed;    // 500
  std::string_view invalid;   // 400
};
// The texts of the pages and files: those of the router and the file server.
inline constexpr FailureTexts kPlainFailures{"404 page not found", "500 Internal Server Error", ""};

// Answers `error` as TextError does, with StatusOf(error.code) and the route's text for it.
void AnswerFailure(ResponseWriter& w, const Error& error, const FailureTexts& texts = {});
void SetCookie(ResponseWriter& w, const Cookie& cookie);
// Sets Location and sends `status` (301, 302, ...).
void Redirect(ResponseWriter& w, std::string_view location, int status);

// The MIME type the WHATWG sniffing algorithm gives for the first (up to 512) bytes.
std::string SniffContentType(std::string_view firstBytes);

// URL encoding helpers (the same rules browsers and Go's net/url use).
std::string QueryEscape(std::string_view s);  // space as "+"
std::string PathEscape(std::string_view s);   // one path segment: "/" escaped too
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);
// The pairs of a query string or URL-encoded body; none at all past kMaxFormPairs (limits.h).
Values ParseQuery(std::string_view query);
// "a=1&b=x+y", keys in order of the map (alphabetical), values in order.
std::string EncodeForm(const Values& values);

// Escapes & < > " ' (as &amp; &lt; &gt; &#34; &#39;) for use in HTML text and in double- or
// single-quoted attribute values; every other byte is kept as it is.
std::string HTMLEscape(std::string_view text);

}  // namespace http
