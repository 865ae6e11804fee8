// router: the route table. Routes are tried in registration order; the first whose template
// matches the cleaned path and whose method set admits the request wins. A route whose method
// does not match is skipped, never answered 405. A path that is not canonical is answered 301
// to its canonical form (query kept); nothing matching gives 404 "404 page not found".
// A sub-table on a prefix has its own ordered routes and wrappers; the wrappers apply only to
// the handler it selects, so an unmatched request never reaches them.
// A route can be marked quick: its handler never blocks (no database, no outside service, no
// waiting), so the server may run it on its event loop (see Place). A route marked as answering
// from memory is tried on the loop first (Placement::kTry): its handler, and every wrapper in
// front of it, must honour ResponseWriter::OnLoop.
// Threads: build before serving; dispatch only reads, so it needs no lock.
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
  void Handle(std::string pattern, Handler handler, std::string method = "");
  // Prefix template, matched against the beginning of the path.
  void HandlePrefix(std::string prefix, Handler handler, std::string method = "");
  // Marks the route added last as quick.
  void MarkQuick();
  // Marks the route added last as answering from memory when it can (see above).
  void MarkFromMemory();
  // Appends a prefix route that carries a new, empty sub-table and returns that sub-table.
  Router& SubRouter(std::string prefix);
  // Adds a wrapper applied to every handler this table selects.
  void Use(Middleware middleware);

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
  using Vars = std::map<std::string, std::string, std::less<>>;
  // The route of this table that takes a clean path, and its variables; for a sub-table,
  // `inner` is the handler the sub-table chose. nullptr if none.
  const Route* select(Request& r, Vars& vars, Handler& inner) const;
  // The handler `select` chose, with the route variables set in `r`, wrapped by this table's
  // wrappers.
  Handler chosen(const Route& route, Vars& vars, Handler inner, Request& r) const;
  // Finds the handler for a clean path, wrapped by this table's wrappers; nullptr if none.
  Handler match(Request& r) const;
  // The route Serve would choose; `wrapped` is set when a wrapper stands in front of it.
  const Route* find(const Request& r, bool& wrapped) const;

  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<Middleware> wrappers_;
};

// "//a/./b/../c/" -> "/a/c/": the canonical form of a request path.
std::string CleanPath(std::string_view path);

}  // namespace http
