// The access guard's own cost: a request carrying a valid session cookie let through the guard
// (token validation, its claims, the session check with the kept answers of login::CheckSessions,
// the log line) into a handler that writes two bytes, by 1, 4 and 16 threads at once, against
// the same requests handed to that handler directly, in the same run. Prints the processor time
// per request (user + system, all threads) with and without the guard, and the difference: the
// guard's share. Run with stdout sent where the server's goes (a file or /dev/null):
//   build/release/bench/guard_bench > /tmp/guard.log
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cpu_seconds.h"
#include "db/db.h"
#include "guard/guard.h"
#include "jwt/jwt.h"
#include "login/records.h"
#include "login/sessions.h"
#include "models/models.h"
#include "platform/http/recorder.h"
#include "platform/log/log.h"

namespace {

// A request as the server hands it to the handler: a few header fields, the cookie among them.
http::Request requestWith(const std::string& cookie) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/roroderevoer/poll-status";
  r.headers.Add("Host", "127.0.0.1:4000");
  r.headers.Add("User-Agent", "bench");
  r.headers.Add("Accept", "*/*");
  r.headers.Add("Cookie", cookie);
  return r;
}

// Processor microseconds per request of `handler`, `threads` threads each answering `each`.
double cpuMicrosPerRequest(const http::Handler& handler, const std::string& cookie, int threads,
                           int each) {
  const double before = bench::CpuSeconds();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        http::Request r = requestWith(cookie);
        http::ResponseRecorder w;
        handler(w, r);
        if (w.Status() != 200) std::abort();
      }
    });
  }
  for (auto& w : workers) w.join();
  return (bench::CpuSeconds() - before) * 1e6 / (threads * static_cast<double>(each));
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/guard-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::filesystem::path dir = dirTemplate;
  {
    auto opened = db::Open((dir / "bench.db").string());
    if (!opened) return 1;
    std::unique_ptr<db::Db> database = std::move(*opened);
    if (!db::Migrate(*database, db::SchemasOf<models::User, login::Session>())) return 1;
    models::User user;
    user.Email = "bench@example.com";
    user.Username = "bench";
    if (!db::Create(*database, user)) return 1;
    const std::int64_t now = jwt::NowUnix();
    auto sid = login::StartSession(*database, user.ID, "bench", now, now + jwt::kLifetimeSeconds);
    if (!sid) return 1;
    config::Settings settings;
    settings.secretKey = "bench-key";
    auto token = jwt::CreateToken(user.Username, *sid, settings.secretKey, now);
    if (!token) return 1;
    const std::string cookie = "theme=dark; token=" + *token;

    const http::Handler answer = [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); };
    const http::Handler guarded =
        guard::AuthMiddleware(settings, login::CheckSessions(*database))(answer);
    constexpr int kRequests = 400000;
    std::fprintf(stderr, "threads  guarded us/req  unguarded us/req  guard us/req\n");
    for (const int threads : {1, 4, 16}) {
      const int each = kRequests / threads;
      const double bare = cpuMicrosPerRequest(answer, cookie, threads, each);
      const double withGuard = cpuMicrosPerRequest(guarded, cookie, threads, each);
      std::fprintf(stderr, "%7d  %14.2f  %16.2f  %12.2f\n", threads, withGuard, bare,
                   withGuard - bare);
    }
    logging::Flush();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
