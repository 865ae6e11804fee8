// The application's route table, dispatched with stand-in handlers that answer with their
// route's pattern and a guard that counts its runs: which request reaches which route, which
// routes the guard covers, and what the router answers itself (301, 404).

#include "route/route.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace {

class AppTable : public ::testing::Test {
 protected:
  void SetUp() override {
    route::Register(table_, guard(), [](const route::Route& route) -> http::Handler {
      // One pattern may be in the table once per method: the method names the route too.
      return [pattern = std::string(route.pattern), method = std::string(route.method)](
                 http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("X-Route", pattern);
        w.Header().Set("X-Route-Method", method);
        w.Write("id=" + r.Var("id") + " user=" + r.ContextValue("username"));
      };
    });
  }

  // Like the real guard for what dispatch needs: no cookie "token", no entry.
  http::Middleware guard() {
    return [this](const http::Handler& next) -> http::Handler {
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        ++guardRuns_;
        if (!r.CookieValue("token")) return http::TextError(w, 401, "Token manquant ou invalide");
        r.context["username"] = "ana";
        next(w, r);
      };
    };
  }

  http::ResponseRecorder serve(const std::string& method, const std::string& path, bool withToken,
                               const std::string& query = "") {
    guardRuns_ = 0;
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    if (withToken) r.headers.Add("Cookie", "other=1; token=t");
    http::ResponseRecorder w;
    table_.Serve(w, r);
    return w;
  }

  http::Router table_;
  int guardRuns_ = 0;
};

// A path that the route's template matches: "{id}" becomes "7", a prefix gets one more segment.
std::string pathFor(const route::Route& route) {
  std::string path(route.pattern);
  if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "7");
  if (route.prefix) path += "x";
  return path;
}

TEST_F(AppTable, EveryRouteIsReachedByItsMethodAndGuardedAsTheTableSays) {
  for (const route::Route& route : route::Routes()) {
    const std::string method = route.method.empty() ? "PATCH" : std::string(route.method);
    const std::string path = pathFor(route);
    SCOPED_TRACE(testing::Message() << method << " " << path);
    const bool guarded = route.access == route::Access::kGuarded;

    auto anonymous = serve(method, path, false);
    EXPECT_EQ(anonymous.code, guarded ? 401 : 200);
    EXPECT_EQ(guardRuns_, guarded ? 1 : 0);

    auto signedIn = serve(method, path, true);
    EXPECT_EQ(signedIn.code, 200);
    EXPECT_EQ(signedIn.headers.Get("X-Route"), route.pattern);  // no earlier route shadows it
    EXPECT_EQ(signedIn.headers.Get("X-Route-Method"), route.method);
    EXPECT_EQ(signedIn.body, std::string("id=") +
                                 (path != route.pattern && !route.prefix ? "7" : "") +
                                 " user=" + (guarded ? "ana" : ""));

    if (!route.method.empty()) {  // another method never reaches this route
      auto other = serve(route.method == "GET" ? "POST" : "GET", path, true);
      EXPECT_FALSE(other.headers.Get("X-Route") == route.pattern &&
                   other.headers.Get("X-Route-Method") == route.method);
    }
  }
}

TEST_F(AppTable, Dispatch) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    bool withToken;
    int status;
    const char* route;     // X-Route, "" for none
    const char* location;  // Location of a redirect
    bool guardRuns;
  };
  const Case cases[] = {
      {"GET", "/api/login", "", true, 404, "", "", false},
      {"GET", "/api/scan/3", "", false, 401, "", "", true},
      {"GET", "/api/user/all", "", true, 200, "/api/user/{id}", "", true},
      {"GET", "/api/user/", "", true, 404, "", "", false},
      {"GET", "/api/user/a/b", "", true, 404, "", "", false},
      {"POST", "/api/user/5", "", true, 404, "", "", false},
      {"GET", "/api/pathDownload/all", "", true, 404, "", "", false},
      {"GET", "/dashboard/", "", true, 404, "", "", false},
      {"GET", "/Dashboard", "", true, 404, "", "", false},
      {"GET", "//dashboard", "", true, 301, "", "/dashboard", false},
      {"GET", "/x/../dashboard", "a=1&b=2", false, 301, "", "/dashboard?a=1&b=2", false},
      {"POST", "/a/./b//c/", "", false, 301, "", "/a/b/c/", false},
      {"GET", "/templates/assets/", "", false, 200, "/templates/assets/", "", false},
      {"GET", "/templates/assets", "", false, 404, "", "", false},
      {"HEAD", "/api/download/all", "", true, 404, "", "", false},
      {"GET", "/unknown", "", false, 404, "", "", false},
      {"POST", "/", "", false, 404, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.withToken ? " (token)" : ""));
    auto w = serve(c.method, c.path, c.withToken, c.query);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.Get("X-Route"), c.route);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    EXPECT_EQ(guardRuns_ > 0, c.guardRuns);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 301) {
      EXPECT_EQ(w.body, "");
    }
  }
}

}  // namespace
