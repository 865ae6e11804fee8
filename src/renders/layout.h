// layout: fragment routes opened as pages. A person who opens a fragment address in the browser
// (guard::IsBrowserNavigation: a bookmark, a reload, a typed address) gets a whole page: the
// fragment inside the shared layout, the template "layout" (head file plus layout.pages.tmpl)
// with the keys "section" (the navigation entry to mark), "title" (the page title), "heading"
// (an h1 for fragments that have none, or absent) and "content" (the fragment's HTML, placed
// as it is). htmx and API requests get the fragment alone, exactly as before. An answer of the
// fragment that is not a 200 HTML page (an error, a redirect) is passed on unchanged.
// Threads: stateless; the wrapped handler runs on the request's thread as it would unwrapped.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace renders {

// Where a fragment sits when it is shown as a page.
struct Section {
  std::string key;      // the navigation entry ("settings"), data-nav of head.pages.tmpl
  std::string title;    // the page title before " · varnetto"
  std::string heading;  // an h1 above the fragment; empty when the fragment brings its own
};

http::Handler InLayout(Section section, http::Handler fragment);

// The page a browser navigation to an unknown address gets: 404, in the layout, with the way
// back. Everything else that no route takes keeps the plain "404 page not found".
void NotFound(http::ResponseWriter& w, http::Request& r);

// A fragment that has a whole page of its own: navigations get `page`, the rest `fragment`.
http::Handler PageOnNavigation(http::Handler page, http::Handler fragment);

}  // namespace renders
