// "/stream": a Server-Sent Events stream of one numbered event a second, for as long as the
// client stays connected. The connection's thread is held by the stream until the client goes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "route/route.h"

namespace route {
namespace {

constexpr std::chrono::seconds kEventEvery{1};

// Waits until `deadline` or until the request ends, whichever comes first; true when the
// request ended (the client has gone or the connection was closed).
bool requestEndsBefore(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

// The event numbered `n`; false when it could not reach the client.
bool sendEvent(http::ResponseWriter& w, long n) {
  const std::string event = "data: <p>Message #" + std::to_string(n) + "</p>\n\n";
  return w.Write(event) == event.size() && w.Flush();
}

}  // namespace

void StreamHandler(http::ResponseWriter& w, http::Request& r) {
  http::Headers& headers = w.Header();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache");
  headers.Set("Connection", "keep-alive");
  if (!w.Flush()) {
    return http::TextError(w, 500, "Le streaming n\u2019est pas supporté par ce serveur");
  }
  auto next = std::chrono::steady_clock::now() + kEventEvery;
  for (long sent = 1;; ++sent, next += kEventEvery) {
    // A write that no longer reaches the client means it has gone, even before the server's
    // reader notices the closed connection.
    if (requestEndsBefore(next, r.stop) || !sendEvent(w, sent)) break;
  }
  logging::Std("Client déconnecté");
}

}  // namespace route
