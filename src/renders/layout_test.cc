/*
 * Sends requests that differ in method, Accept and HX-Request through wrapped handlers and
 * compares status and body with a table of expected answers. Small probe templates print the
 * layout's keys, so the body itself shows whether the layout was applied and with which section.
 */
#include "renders/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/recorder.h"
#include "renders/render.h"
#include "tests/support/page_dir.h"

namespace renders {
namespace {

// A fragment opened by a browser navigation comes inside the layout; htmx, API clients and
// failures get the fragment's own answer.
TEST(Layout, NavigationsGetTheFragmentInsideTheLayout) {
  testsupport::PageDir dir;
  dir.Write("head.pages.tmpl", "{{$head}}<!DOCTYPE html>{{/head}}");
  // The triple braces insert the content unescaped, so the fragment's "&" must come out as it went
  // in.
  dir.Write("layout.pages.tmpl", "{{> head}}[{{section}}|{{title}}|{{heading}}]{{{content}}}");
  dir.Write("library.pages.tmpl", "<p>a & b</p>");
  const http::Handler wrapped = InLayout(
      {"library", "Bibliothèque", "Films"},
      [](http::ResponseWriter& w, http::Request&) { renderPartial(w, "library", NoData()); });
  // Has no heading and answers 500, so a layout around it would show up in the body.
  const http::Handler failing =
      InLayout({"x", "X", ""},
               [](http::ResponseWriter& w, http::Request&) { http::TextError(w, 500, "broken"); });
  // An Accept value as browsers send it when they navigate.
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    std::string what, method, accept;
    bool htmx;
    const http::Handler* handler;
    int status;
    std::string body;
  };
  // The post row carries the browser's Accept too, so the method alone must keep it out of the
  // layout. TextError ends its message with a line feed, hence "broken\n".
  const Case cases[] = {
      {"navigation", "GET", html, false, &wrapped, 200,
       "<!DOCTYPE html>[library|Bibliothèque|Films]<p>a & b</p>"},
      {"htmx", "GET", html, true, &wrapped, 200, "<p>a & b</p>"},
      {"API client", "GET", "*/*", false, &wrapped, 200, "<p>a & b</p>"},
      {"post", "POST", html, false, &wrapped, 200, "<p>a & b</p>"},
      {"failure passes through", "GET", html, false, &failing, 500, "broken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::ResponseRecorder w;
    http::Request r;
    r.method = c.method;
    r.headers.Set("Accept", c.accept);
    if (c.htmx) r.headers.Set("HX-Request", "true");
    (*c.handler)(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace renders
