// render: pages and fragments from the template files under ./templates/.
// A full page (renderTemplate) is the head file "./templates/head.pages.tmpl" plus the page file
// "./templates/<name>.pages.tmpl"; a fragment (renderPartial) is the page file alone. Parsed
// pages are kept and reused while their files keep their identity (path, inode, size and
// modification time in nanoseconds), which every call looks at first: a changed file counts
// from the next request. Any number of threads may render at once, sharing the kept pages.
// A kept page renders through its compiled form (renders/compiled.h), which writes the engine's
// output byte for byte; a page over no data at all is rendered once, when it is loaded.
//
// Template language: mustache (kainjow). `{{x}}` escapes & < > " '. Named sub-templates are
// top-level blocks `{{$name}}...{{/name}}` in either file; text outside blocks of the head file is
// never output, and blocks of the page file are cut out of the page. A page uses a sub-template as
// a partial, `{{> name}}`. A page's block replaces the head file's block of the same name unless
// it is empty: an empty block only fills in for a missing one, so a page rendered both as a full
// page and as a fragment declares `{{$head}}{{/head}}` (and likewise for each head sub-template it
// uses) and works either way. Every partial the page reaches must be defined in the set: an
// undefined one (as when a page that needs the head file is rendered as a fragment) is refused
// before anything is written, because the engine itself would silently render nothing.
//
// On an event loop (http::ResponseWriter::OnLoop) a page is rendered only when it is kept, with
// its files' stamps unchanged, and compiled; otherwise the request is handed over, and the
// handler thread's render reads the files (the two stat(2) of the stamps are made either way).
//
// Failures (missing or unreadable file, parse error, undefined or self-including sub-template)
// answer 500 with the error text and a line feed as plain text. Neither operation sets a status
// or a content type on success: the first write sends 200 and the server sniffs "text/html".
#pragma once

#include <initializer_list>
#include <kainjow/mustache.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.h"

namespace renders {

using Data = kainjow::mustache::data;

// The data of a template that receives no map: every key reads as absent.
Data NoData();
// One key of a map and its value. The value is moved into the map: the elements of an
// initializer list are otherwise constant, and a copy of a list of records is a deep one.
struct Entry {
  Entry(std::string key, Data value) : key(std::move(key)), value(std::move(value)) {}
  std::string key;
  mutable Data value;
};

// A map of keys to values: renders::Map({{"jobs", jobs}, {"paths", paths}}).
Data Map(std::initializer_list<Entry> entries);
// Sets `key` of the map `map` to `value` without a copy of it (Data::set copies the value).
void Put(Data& map, const std::string& key, Data value);

// Who the pages are for. While a ForViewer lives, every page and fragment rendered on its thread
// reads `keys` beneath its own data (the data's own keys win): what the person may do
// ("viewerIsAdmin"), so that the navigation and the pages of every feature show each person only
// what they may do without each handler passing it on. A request's handler runs on one thread
// from start to end, so the scope set around it covers exactly its renders; scopes nest (the
// inner one counts until it ends). Only the thread that made a ForViewer sees its keys.
class ForViewer {
 public:
  explicit ForViewer(Data keys);
  ~ForViewer();
  ForViewer(const ForViewer&) = delete;
  ForViewer& operator=(const ForViewer&) = delete;

 private:
  Data keys_;
  const Data* outer_;
};

void renderTemplate(http::ResponseWriter& w, std::string_view name, const Data& data);
void renderPartial(http::ResponseWriter& w, std::string_view name, const Data& data);

}  // namespace renders
