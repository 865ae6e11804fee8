// "/stream": a Server-Sent Events stream of one numbered event a second, for as long as the
// client stays connected.
//
// The stream does not hold a thread: once the headers are out, the handler hands a ticker to
// the server's event loop and returns. Each open stream then costs its connection (about 1 KB)
// plus one timer and the ticker's counter, a few hundred bytes; 10,000 streams take about
// 20 MB and no thread. Only a writer that cannot take a ticker (a test's recorder, a wrapper)
// keeps the handler's thread and waits on it as before.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/tasks/clock.h"
#include "route/route.h"

namespace route {
namespace {

constexpr std::chrono::seconds kEventEvery{1};

// Waits until `deadline` or until the request ends, whichever comes first; true when the
// request ended (the client has gone or the connection was closed).
bool requestEndsBefore(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return !tasks::WaitUntil(deadline, stop);
}

std::string eventText(long n) { return "data: <p>Message #" + std::to_string(n) + "</p>\n\n"; }

// The event numbered `n`; false when it could not reach the client.
bool sendEvent(http::ResponseWriter& w, long n) {
  const std::string event = eventText(n);
  return w.Write(event) == event.size() && w.Flush();
}

void logEnd() { logging::Std("Client déconnecté"); }

}  // namespace

void StreamHandler(http::ResponseWriter& w, http::Request& r) {
  http::Headers& headers = w.Header();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Connection", "keep-alive");
  if (!w.Flush()) {
    return http::TextError(w, 500, "Le streaming n\u2019est pas supporté par ce serveur");
  }
  http::Ticker ticker;
  ticker.every = kEventEvery;
  ticker.next = [sent = 0L]() mutable { return eventText(++sent); };
  ticker.ended = logEnd;
  if (w.TickAfterReturn(std::move(ticker))) return;
  auto next = std::chrono::steady_clock::now() + kEventEvery;
  for (long sent = 1;; ++sent, next += kEventEvery) {
    // A write that no longer reaches the client means it has gone, even before the server's
    // reader notices the closed connection.
    if (requestEndsBefore(next, r.stop) || !sendEvent(w, sent)) break;
  }
  logEnd();
}

}  // namespace route
