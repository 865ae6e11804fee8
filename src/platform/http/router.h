// router: the route table. Routes are tried in registration order; the first whose template
// matches the cleaned path and whose method set admits the request wins. A route whose method
// does not match is skipped, never answered 405. A path that is not canonical is answered 301
// to its canonical form (query kept); nothing matching gives 404 "404 page not found", or what
// the table's not-found handler answers (SetNotFound).
// A sub-table on a prefix has its own ordered routes and wrappers; the wrappers apply only to
// the handler it selects, so an unmatched request never reaches them.
// A route can be marked quick: its handler never blocks (no database, no outside service, no
// waiting), so the server may run it on its event loop (see Place). A route marked as answering
// from memory is tried on the loop first (Placement::kTry): its handler, and every wrapper in
// front of it, must honour ResponseWriter::OnLoop.
// Each handler is wrapped once, while the table is built (when it is added, and again when a
// wrapper is added in front of it): a request calls the wrapped handler in place.
// Threads: build before serving; dispatch only reads, so it needs no lock. A handler, and each
// handler a wrapper makes, is called from many threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace http {

class Router {
 public:
  // Exact template, matched against the whole decoded path; "{id}" matches one non-empty
  // segment and is passed as the route variable "id". `method` "" admits every method.
  void Handle(const std::string& pattern, Handler handler, std::string method = "");
  // Prefix template, matched against the beginning of the path.
  void HandlePrefix(const std::string& prefix, Handler handler, std::string method = "");
  // Marks the route added last as quick.
  void MarkQuick();
  // Marks the route added last as answering from memory when it can (see above).
  void MarkFromMemory();
  // Appends a prefix route that carries a new, empty sub-table and returns that sub-table.
  Router& SubRouter(const std::string& prefix);
  // Adds a wrapper applied to every handler this table selects.
  void Use(Middleware middleware);
  // What answers a request that no route takes, instead of the plain 404. It runs on the event
  // loop unless `onThread` says the request needs a handler thread.
  void SetNotFound(Handler handler, std::function<bool(const Request&)> onThread);

  // Cleans the path, dispatches, and answers 301/404 itself when needed.
  void Serve(ResponseWriter& w, Request& r) const;
  // A Handler that dispatches through this router (which must outlive it).
  Handler AsHandler() const;
  // Where the server should answer `r`: kLoop for the router's own redirects and 404s and quick
  // routes that no wrapper stands in front of; kTry for routes that answer from memory when
  // they can; kThread for the rest.
  Placement Place(const Request& r) const;
  bool Quick(const Request& r) const { return Place(r) == Placement::kLoop; }

 private:
  struct Route;
  // The route that takes a clean path (for a sub-table's route, the route of the sub-table it
  // chose), with the route variables set in `r`; nullptr if none.
  const Route* select(Request& r) const;
  // The route Serve would choose; `wrapped` is set when a wrapper stands in front of it.
  const Route* find(const Request& r, bool& wrapped) const;
  // The wrappers in front of this table's routes, outermost first: those of the tables above
  // it, then its own.
  std::vector<Middleware> inFront() const;
  // Wraps every handler of this table and of its sub-tables again, after a wrapper was added.
  void rewrap();

  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<Middleware> wrappers_;
  std::vector<Middleware> above_;  // the wrappers of the tables above this one, outermost first
  Handler notFound_;
  std::function<bool(const Request&)> notFoundOnThread_;
};

// "//a/./b/../c/" -> "/a/c/": the canonical form of a request path.
std::string CleanPath(std::string_view path);

}  // namespace http
