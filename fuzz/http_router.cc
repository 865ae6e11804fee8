// Fuzzes path cleaning and route matching on request targets as a client sends them.
// First byte: the method. The rest is the request target's path (decoded as the server does;
// an undecodable one is refused there, so it stops here too) and query.
// Checks: CleanPath gives a rooted path that is its own clean form; a 301 leads to a path the
// router takes without another redirect; route variables are single non-empty segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace {

void answer(http::ResponseWriter& w, http::Request& r) {
  for (const auto& [name, value] : r.vars) {
    if (value.empty() || value.find('/') != std::string::npos) std::abort();
  }
  w.WriteHeader(200);
}

const http::Router& router() {
  static const http::Router* table = [] {
    auto* t = new http::Router();
    t->HandlePrefix("/templates/assets/", answer, "GET");
    t->Handle("/login", answer);
    t->Handle("/api/login", answer, "POST");
    t->Handle("/", answer, "GET");
    t->Handle("/stream/{id}", answer, "GET");
    t->Handle("/api/download/pause/{id}", answer, "POST");
    t->Handle("/api/user/all/", answer, "GET");
    t->Handle("/api/user/{id}", answer, "GET");
    t->Handle("/a/{x}{y}/{z}.mkv", answer);
    http::Router& sub = t->SubRouter("/sub/{group}/");
    sub.Use([](http::Handler next) { return next; });
    sub.Handle("/sub/{group}/item/{id}", answer, "DELETE");
    sub.HandlePrefix("/sub/{group}/files/", answer);
    return t;
  }();
  return *table;
}

void checkClean(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  if (clean.empty() || clean.front() != '/') std::abort();
  if (http::CleanPath(clean) != clean) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkClean(target);

  http::Request r;
  r.method = kMethods[data[0] & 3];
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  const auto decoded = http::Unescape(target.substr(0, q), false);
  if (!decoded) return 0;
  r.path = *decoded;
  checkClean(r.path);
  http::ResponseRecorder w;
  router().Serve(w, r);
  if (w.code != 301) return 0;

  // The redirect's target must be taken as it is.
  std::string location = w.headers.Get("Location");
  const std::size_t lq = location.find('?');
  http::Request next;
  next.method = r.method;
  const auto nextPath = http::Unescape(std::string_view(location).substr(0, lq), false);
  if (!nextPath) std::abort();
  next.path = *nextPath;
  http::ResponseRecorder w2;
  router().Serve(w2, next);
  if (w2.code == 301) std::abort();
  return 0;
}
