#include "platform/client/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/ascii.h"

namespace client {
namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Everything the callbacks see during one exchange.
struct Exchange {
  Response response;
  std::stop_token stop;
  std::size_t maxBody = 0;
  bool tooLarge = false;  // the body went past maxBody and the exchange was cut off
};

// Answering fewer bytes than given makes curl abort the exchange with CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > ex->maxBody - ex->response.body.size()) {
    ex->tooLarge = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

// Called once per header line, status lines included. A status line starts a new answer (an
// interim "100 Continue" comes before the real one), so the headers gathered so far are dropped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();  // the blank line ending the head
  ex->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  return line.size();
}

// A non-zero answer makes curl abort the exchange with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ex = static_cast<const Exchange*>(user);
  return ex->stop.stop_requested() ? 1 : 0;
}

// A line break or NUL in a header would let its value start a header of its own.
bool validHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (std::any_of(value.begin(), value.end(), bad)) return false;
  return std::none_of(name.begin(), name.end(),
                      [&](char c) { return bad(c) || c == ':' || c == ' ' || c == '\t'; });
}

bool callerGave(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return ascii::EqualFold(h.first, name); });
}

// The caller's headers in order. curl's own defaults ("Accept: */*", "Expect: 100-continue"
// and the form Content-Type it puts on a body) are switched off, so the peer sees only what the
// caller gave plus Host and Content-Length.
Result<HeaderList> buildHeaders(const Request& request) {
  HeaderList list(nullptr, &curl_slist_free_all);
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();  // curl_slist_append returned the same list, now longer
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!validHeader(name, value)) {
      return Fail(ErrorCode::Invalid, "client: invalid header field");
    }
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!append(line)) return Fail(ErrorCode::Internal, "client: out of memory for headers");
  }
  for (const std::string_view name : {"Accept", "Expect", "Content-Type"}) {
    if (callerGave(request, name)) continue;
    if (!append(std::string(name) + ":")) {
      return Fail(ErrorCode::Internal, "client: out of memory for headers");
    }
  }
  return list;
}

bool methodSendsBody(const Request& request) {
  return request.body.has_value() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

void setMethodAndBody(CURL* curl, const Request& request) {
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (methodSendsBody(request)) {
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // A body makes curl say POST; any other method (a GET with a body included) is named explicitly.
  if (request.method != "HEAD" && request.method != "POST" &&
      (request.method != "GET" || methodSendsBody(request))) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// What every exchange sets: the address, the protocols, no signals, no redirects, the path as
// given, and the callbacks over `user`.
template <class Body, class Head, class Progress>
void setCallbacks(CURL* curl, const Request& request, void* user, char* errorBuffer, Body onBodyFn,
                  Head onHeaderFn, Progress onProgressFn) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as the caller wrote it: "/a/../b" is for the server to clean, not us.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyFn);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderFn);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, user);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgressFn);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, user);
}

void setTransport(CURL* curl, const Request& request, Exchange& ex, char* errorBuffer) {
  setCallbacks(curl, request, &ex, errorBuffer, &onBody, &onHeader, &onProgress);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Refuses at once an answer that announces a longer body; onBody bounds the others.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
}

Error transportError(CURLcode code, const char* errorBuffer) {
  std::string message = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return Fail(ErrorCode::Upstream, std::move(message));
}

// What the callbacks of a streamed exchange see.
struct Streamed {
  CURL* curl = nullptr;
  Response head;
  const StreamHooks* hooks = nullptr;
  std::stop_token stop;
  bool headSeen = false;
  bool refused = false;     // onHead said no: the end of the exchange is no failure
  bool sinkFailed = false;  // onBody said no
};

// Gives the head to the caller once, at the first piece of the body or at the end.
bool passHead(Streamed& st) {
  if (st.headSeen) return !st.refused;
  st.headSeen = true;
  curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &st.head.status);
  st.refused = st.hooks->onHead && !st.hooks->onHead(st.head);
  return !st.refused;
}

size_t onStreamBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<Streamed*>(user);
  const std::size_t n = size * count;
  if (!passHead(*st)) return 0;
  if (!st->hooks->onBody(std::string_view(data, n))) {
    st->sinkFailed = true;
    return 0;
  }
  return n;
}

size_t onStreamHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<Streamed*>(user);
  Exchange lines{std::move(st->head), {}, 0};
  const size_t n = onHeader(data, size, count, &lines);
  st->head = std::move(lines.response);
  return n;
}

// Sizes the receive buffer of the socket before it connects (CURLOPT_SOCKOPTFUNCTION).
int onStreamSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  const auto* st = static_cast<const Streamed*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || st->hooks->receiveBuffer <= 0) return CURL_SOCKOPT_OK;
  const int bytes = st->hooks->receiveBuffer;
  // A refusal leaves the system's buffer: the exchange works, only less is bounded.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}

int onStreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Streamed*>(user)->stop.stop_requested() ? 1 : 0;
}

void setStreamTransport(CURL* curl, const Request& request, const StreamHooks& hooks, Streamed& st,
                        char* errorBuffer) {
  setCallbacks(curl, request, &st, errorBuffer, &onStreamBody, &onStreamHeader, &onStreamProgress);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(hooks.connect.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(hooks.stall.count()));
  if (hooks.pieceBytes > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, hooks.pieceBytes);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &onStreamSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &st);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::EqualFold(key, name)) return value;
  }
  return "";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Response> Do(const Request& request, std::stop_token stop) {
  if (stop.stop_requested()) return Fail(ErrorCode::Cancelled, "context canceled");
  GlobalInit();
  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(ErrorCode::Internal, "client: cannot create a curl handle");
  HeaderList headers = TRY(buildHeaders(request));

  Exchange ex{{}, std::move(stop), request.maxBodyBytes};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  setTransport(curl.get(), request, ex, errorBuffer);
  setMethodAndBody(curl.get(), request);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(ErrorCode::Cancelled, "context canceled");
  if (ex.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail(ErrorCode::Upstream,
                "client: answer larger than " + std::to_string(request.maxBodyBytes) + " bytes");
  }
  if (code != CURLE_OK) return transportError(code, errorBuffer);
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

Result<Response> Stream(const Request& request, const StreamHooks& hooks, std::stop_token stop) {
  if (stop.stop_requested()) return Fail(ErrorCode::Cancelled, "context canceled");
  GlobalInit();
  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(ErrorCode::Internal, "client: cannot create a curl handle");
  HeaderList headers = TRY(buildHeaders(request));

  Streamed st;
  st.curl = curl.get();
  st.hooks = &hooks;
  st.stop = std::move(stop);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  setStreamTransport(curl.get(), request, hooks, st, errorBuffer);
  setMethodAndBody(curl.get(), request);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(curl.get());
  if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(ErrorCode::Cancelled, "context canceled");
  if (st.sinkFailed) {
    return Fail(ErrorCode::Internal, hooks.sinkError ? hooks.sinkError() : "client: write failed");
  }
  if (st.refused) return std::move(st.head);
  if (code != CURLE_OK) return transportError(code, errorBuffer);
  (void)passHead(st);  // an answer without a body
  return std::move(st.head);
}

}  // namespace client
