/*
 * Checks path cleaning and route selection without a server: the tests build a table, pass a
 * Request to it directly and inspect the recorded answer or the chosen placement. The handlers put
 * their own name in the X-Handler header, which shows which route won. Tracing wrappers append to
 * a list owned by the test, so both their order and the number of times they are applied can be
 * compared. Because tables may be built in several orders, some tests add wrappers before the
 * routes and others after them.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/recorder.h"

namespace http {
namespace {

// A handler that answers with its own name and the route variable "id".
Handler named(const std::string& name) {
  // `name` is copied, since the handler lives longer than the reference it was made from.
  return [name](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Handler", name);
    w.Write(name + " id=" + r.Var("id") + " user=" + r.ContextValue("username"));
  };
}

TEST(CleanPath, CanonicalForms) {
  struct C {
    const char* in;
    const char* out;
  };
  // A final slash survives only if the input ends in one, so "/a/./" keeps it and "/./a/." does
  // not. ".." at the root stays at the root, and "..." is an ordinary segment.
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
  // For "a.b.json" the variable first takes the whole segment, then gives back one character at a
  // time until ".json" fits, leaving "a.b". "/f/.json" fails because the variable needs at least
  // one character. A prefix compares characters, not segments, so "/api" takes "/api-docs".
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
  // `next` is captured by copy because the parameter is gone when the request arrives; `trace`
  // outlives the router's calls and stays a reference.
  top.Use([&](const Handler& next) -> Handler {
    return [&, next](ResponseWriter& w, Request& r) {
      trace.push_back("outer");
      next(w, r);
    };
  });
  top.Use([&](const Handler& next) -> Handler {
    return [&, next](ResponseWriter& w, Request& r) {
      trace.push_back("inner");
      next(w, r);
    };
  });
  top.Handle("/a/{id}", named("first"));
  // This template also fits "/a/b", but being literal gives it no precedence over the earlier
  // route.
  top.Handle("/a/b", named("second"));
  Request r;
  r.method = "GET";
  r.path = "/a/b";
  ResponseRecorder w;
  top.AsHandler()(w, r);
  EXPECT_EQ(w.headers.Get("X-Handler"), "first");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));
}

// Wrappers wrap each handler once, while the table is built, whatever the order in which
// routes, sub-tables and wrappers are added; a request only calls what was built.
TEST(Router, WrapsEachHandlerOnceWhileBuilt) {
  std::vector<std::string> trace;
  int wraps = 0;
  // Counts when a handler is wrapped and records the name when a request passes through, which
  // keeps building and serving apart.
  const auto tracing = [&](const std::string& name) -> Middleware {
    return [&, name](const Handler& next) -> Handler {
      ++wraps;
      return [&, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name);
        next(w, r);
      };
    };
  };
  Router top;
  top.Use(tracing("top"));
  top.Handle("/a/{id}", named("a"));
  Router& sub = top.SubRouter("/s/{group}/");
  // A sub-table matches the whole path, not what its prefix leaves over, so the template repeats
  // "/s/{group}/".
  sub.Handle("/s/{group}/x/{id}", named("x"));
  sub.Use(tracing("sub"));   // after its route
  top.Use(tracing("late"));  // after the sub-table and every route
  // Nine by now: one for each route as it was added, two when "sub" rewrapped x, then two for a
  // and three for x when "late" came.
  const int built = wraps;
  struct Case {
    const char* path;
    const char* handler;
    const char* id;
    std::vector<std::string> trace;
  };
  // "late" runs before "sub" although it was added later, because wrappers of the upper table
  // stand outside those of the sub-table. The last path fits the prefix but no route in it, so no
  // wrapper runs.
  const Case cases[] = {{"/a/1", "a", "1", {"top", "late"}},
                        {"/s/g/x/2", "x", "2", {"top", "late", "sub"}},
                        {"/s/g/y", nullptr, "", {}}};
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      trace.clear();
      Request r;
      r.method = "GET";
      r.path = c.path;
      ResponseRecorder w;
      top.Serve(w, r);
      EXPECT_EQ(w.code, c.handler != nullptr ? 200 : 404);
      EXPECT_EQ(w.headers.Get("X-Handler"), c.handler != nullptr ? c.handler : "");
      EXPECT_EQ(r.Var("id"), c.id);
      EXPECT_EQ(trace, c.trace);
      if (c.handler != nullptr && c.path[1] == 's') {
        EXPECT_EQ(r.Var("group"), "g");
      }
    }
  }
  EXPECT_EQ(wraps, built);
}

TEST(Router, UnmatchedSubTableFallsThroughToLaterRoutes) {
  Router top;
  Router& sub = top.SubRouter("/api/");
  // "/api/y" fits the sub-table's prefix but not this route, so the search goes on in the upper
  // table.
  sub.Handle("/api/x", named("x"));
  top.HandlePrefix("/api/", named("fallback"));
  Request r;
  r.method = "GET";
  r.path = "/api/y";
  ResponseRecorder w;
  top.Serve(w, r);
  EXPECT_EQ(w.headers.Get("X-Handler"), "fallback");
}

// Placement: the router's own answers and quick routes with no wrapper in front of them on the
// loop; routes answering from memory tried there first, wrapped or not; the rest on a thread.
TEST(Router, PlacesItsOwnAnswersQuickAndFromMemoryRoutes) {
  Router top;
  top.HandlePrefix("/files/", named("files"));
  top.MarkQuick();
  top.Handle("/page", named("page"));
  top.Handle("/form", named("form"));
  top.MarkFromMemory();
  Router& guarded = top.SubRouter("/");
  // It changes nothing, yet it counts: placement looks at whether the table has wrappers, not at
  // what they do.
  guarded.Use([](Handler next) { return next; });
  guarded.Handle("/private", named("private"));
  guarded.MarkQuick();  // a wrapper stands in front of it: it is not quick for all that
  guarded.Handle("/poll", named("poll"));
  guarded.MarkFromMemory();
  using enum Placement;
  struct Case {
    const char* method;
    const char* path;
    Placement placement;
  };
  // A path that needs cleaning is placed before routes are looked at, so "//poll" goes to the loop
  // for its redirect although "/poll" is tried there first.
  const Case cases[] = {
      {"GET", "/files/a.css", kLoop},  {"GET", "/page", kThread}, {"GET", "/private", kThread},
      {"GET", "/nothing/here", kLoop}, {"GET", "//page", kLoop},  {"POST", "/x/../page", kLoop},
      {"GET", "/form", kTry},          {"GET", "/poll", kTry},    {"GET", "//poll", kLoop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(top.Place(r), c.placement);
    EXPECT_EQ(top.Quick(r), c.placement == kLoop);
  }
}

}  // namespace
}  // namespace http
