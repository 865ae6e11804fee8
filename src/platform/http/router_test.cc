#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/recorder.h"

namespace http {
namespace {

// A handler that answers with its own name and the route variable "id".
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Handler", name);
    w.Write(name + " id=" + r.Var("id") + " user=" + r.ContextValue("username"));
  };
}

// The route table of the application, with a guard that counts its runs.
class AppTable : public ::testing::Test {
 protected:
  void SetUp() override {
    top_.HandlePrefix("/templates/assets/", named("assets"));
    top_.Handle("/login", named("Login"));
    top_.Handle("/api/login", named("LoginHandler"), "POST");
    top_.Handle("/api/scan/{id}", named("ScanFolder"), "GET");
    Router& prot = top_.SubRouter("/");
    prot.Use([this](Handler next) -> Handler {
      return [this, next](ResponseWriter& w, Request& r) {
        ++guardRuns_;
        if (!r.CookieValue("token")) return TextError(w, 401, "Token manquant ou invalide");
        r.context["username"] = "ana";
        next(w, r);
      };
    });
    prot.Handle("/stream", named("StreamHandler"));
    prot.Handle("/dashboard", named("Dashboard"));
    prot.Handle("/api/download/add", named("HandleAddJob"), "POST");
    prot.Handle("/api/download/all", named("HandleListJobsPartial"), "GET");
    prot.Handle("/stream/{id}", named("HandleStreamPage"), "GET");
    prot.Handle("/api/user/delete/{id}", named("DeleteUser"), "DELETE");
    prot.Handle("/api/user/all/", named("ReadAllUser"), "GET");
    prot.Handle("/api/user/{id}", named("FindUserById"), "GET");
    prot.Handle("/api/pathDownload/all/", named("ReadAllSavePath"), "GET");
  }

  Router top_;
  int guardRuns_ = 0;
};

struct Case {
  const char* method;
  const char* path;
  const char* query;
  bool withToken;
  int status;
  const char* handler;   // X-Handler, "" for none
  const char* id;        // route variable seen by the handler
  const char* location;  // Location of a redirect
  bool guardRuns;
};

TEST_F(AppTable, Dispatch) {
  const Case cases[] = {
      {"GET", "/login", "", false, 200, "Login", "", "", false},
      {"POST", "/login", "", false, 200, "Login", "", "", false},
      {"GET", "/api/login", "", false, 404, "", "", "", false},
      {"GET", "/api/login", "", true, 404, "", "", "", false},
      {"POST", "/api/login", "", false, 200, "LoginHandler", "", "", false},
      {"GET", "/api/scan/3", "", false, 200, "ScanFolder", "3", "", false},
      {"GET", "/api/user/all", "", true, 200, "FindUserById", "all", "", true},
      {"GET", "/api/user/all/", "", true, 200, "ReadAllUser", "", "", true},
      {"GET", "/api/user/", "", true, 404, "", "", "", false},
      {"GET", "/api/user/a/b", "", true, 404, "", "", "", false},
      {"POST", "/api/user/5", "", true, 404, "", "", "", false},
      {"DELETE", "/api/user/delete/9", "", true, 200, "DeleteUser", "9", "", true},
      {"GET", "/api/pathDownload/all", "", true, 404, "", "", "", false},
      {"GET", "/api/pathDownload/all/", "", true, 200, "ReadAllSavePath", "", "", true},
      {"GET", "/dashboard", "", true, 200, "Dashboard", "", "", true},
      {"GET", "/dashboard", "", false, 401, "", "", "", true},
      {"GET", "/dashboard/", "", true, 404, "", "", "", false},
      {"GET", "/Dashboard", "", true, 404, "", "", "", false},
      {"GET", "//dashboard", "", true, 301, "", "", "/dashboard", false},
      {"GET", "/x/../dashboard", "a=1&b=2", false, 301, "", "", "/dashboard?a=1&b=2", false},
      {"POST", "/a/./b//c/", "", false, 301, "", "", "/a/b/c/", false},
      {"GET", "/templates/assets/app.css", "", false, 200, "assets", "", "", false},
      {"GET", "/templates/assets/", "", false, 200, "assets", "", "", false},
      {"GET", "/templates/assets", "", false, 404, "", "", "", false},
      {"GET", "/templates/assets", "", true, 404, "", "", "", false},
      {"GET", "/api/download/add", "", true, 404, "", "", "", false},
      {"POST", "/api/download/add", "", true, 200, "HandleAddJob", "", "", true},
      {"HEAD", "/api/download/all", "", true, 404, "", "", "", false},
      {"GET", "/unknown", "", false, 404, "", "", "", false},
      {"PATCH", "/stream", "", true, 200, "StreamHandler", "", "", true},
      {"GET", "/stream/7", "", true, 200, "HandleStreamPage", "7", "", true},
      {"POST", "/stream/7", "", true, 404, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.withToken ? " (token)" : ""));
    guardRuns_ = 0;
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.rawQuery = c.query;
    if (c.withToken) r.headers.Add("Cookie", "token=t");
    ResponseRecorder w;
    top_.Serve(w, r);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.Get("X-Handler"), c.handler);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    EXPECT_EQ(guardRuns_ > 0, c.guardRuns);
    if (*c.handler != '\0') {
      EXPECT_EQ(w.body.substr(0, w.body.find(" user=")), std::string(c.handler) + " id=" + c.id);
    }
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

TEST_F(AppTable, GuardSeesRouteVariableAndSetsContext) {
  Request r;
  r.method = "GET";
  r.path = "/stream/42";
  r.headers.Add("Cookie", "other=1; token=abc");
  ResponseRecorder w;
  top_.Serve(w, r);
  EXPECT_EQ(w.body, "HandleStreamPage id=42 user=ana");
}

TEST(CleanPath, CanonicalForms) {
  struct C {
    const char* in;
    const char* out;
  };
  const C cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"//a", "/a"},
      {"/a/", "/a/"},
      {"/a//b///", "/a/b/"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/x/../dashboard", "/dashboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(Router, TemplatesAndOrder) {
  struct C {
    const char* pattern;
    bool prefix;
    const char* path;
    bool matches;
    const char* id;
  };
  const C cases[] = {
      {"/f/{id}.json", false, "/f/12.json", true, "12"},
      {"/f/{id}.json", false, "/f/.json", false, ""},
      {"/f/{id}.json", false, "/f/a.b.json", true, "a.b"},
      {"/d/{id}/", true, "/d/7/x/y", true, "7"},
      {"/d/{id}/", true, "/d//x", false, ""},
      {"/api", true, "/api-docs", true, ""},
      {"/api", false, "/api/", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    Router router;
    if (c.prefix)
      router.HandlePrefix(c.pattern, named("hit"));
    else
      router.Handle(c.pattern, named("hit"));
    Request r;
    r.method = "GET";
    r.path = c.path;
    ResponseRecorder w;
    router.Serve(w, r);
    if (std::string(c.path).find("//") != std::string::npos) {
      EXPECT_EQ(w.code, 301);  // not canonical: never reaches the template
      continue;
    }
    EXPECT_EQ(w.code, c.matches ? 200 : 404);
    if (c.matches) {
      EXPECT_EQ(r.Var("id"), c.id);
    }
  }
}

TEST(Router, FirstRegisteredWinsAndWrappersNest) {
  Router top;
  std::vector<std::string> trace;
  top.Use([&](Handler next) -> Handler {
    return [&, next](ResponseWriter& w, Request& r) {
      trace.push_back("outer");
      next(w, r);
    };
  });
  top.Use([&](Handler next) -> Handler {
    return [&, next](ResponseWriter& w, Request& r) {
      trace.push_back("inner");
      next(w, r);
    };
  });
  top.Handle("/a/{id}", named("first"));
  top.Handle("/a/b", named("second"));
  Request r;
  r.method = "GET";
  r.path = "/a/b";
  ResponseRecorder w;
  top.AsHandler()(w, r);
  EXPECT_EQ(w.headers.Get("X-Handler"), "first");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
}

TEST(Router, UnmatchedSubTableFallsThroughToLaterRoutes) {
  Router top;
  Router& sub = top.SubRouter("/api/");
  sub.Handle("/api/x", named("x"));
  top.HandlePrefix("/api/", named("fallback"));
  Request r;
  r.method = "GET";
  r.path = "/api/y";
  ResponseRecorder w;
  top.Serve(w, r);
  EXPECT_EQ(w.headers.Get("X-Handler"), "fallback");
}

}  // namespace
}  // namespace http
