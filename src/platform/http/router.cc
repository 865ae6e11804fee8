// Router: canonical-path redirects, ordered routes with exact and prefix templates, method
// filters that skip, and sub-tables whose wrappers apply only to the handler they select.
#include "platform/http/router.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/internal.h"

namespace http {
namespace {

// One piece of a template: literal text, or a variable that takes one non-empty segment.
struct Token {
  bool variable = false;
  std::string text;  // the literal, or the variable's name
};

std::vector<Token> compileTemplate(std::string_view pattern) {
  std::vector<Token> tokens;
  while (!pattern.empty()) {
    const std::size_t open = pattern.find('{');
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      tokens.push_back({false, std::string(pattern)});
      break;
    }
    if (open > 0) tokens.push_back({false, std::string(pattern.substr(0, open))});
    tokens.push_back({true, std::string(pattern.substr(open + 1, close - open - 1))});
    pattern.remove_prefix(close + 1);
  }
  return tokens;
}

using Vars = std::map<std::string, std::string, std::less<>>;

// Matches tokens[i...] against path; `prefix` lets the path go on after the last token.
bool matchFrom(const std::vector<Token>& tokens, std::size_t i, std::string_view path, bool prefix,
               Vars& vars) {
  if (i == tokens.size()) return prefix || path.empty();
  const Token& token = tokens[i];
  if (!token.variable) {
    if (path.substr(0, token.text.size()) != token.text) return false;
    return matchFrom(tokens, i + 1, path.substr(token.text.size()), prefix, vars);
  }
  std::size_t longest = 0;
  while (longest < path.size() && path[longest] != '/') ++longest;
  // The longest segment first, then shorter ones, as a "[^/]+" expression would backtrack.
  for (std::size_t n = longest; n >= 1; --n) {
    if (matchFrom(tokens, i + 1, path.substr(n), prefix, vars)) {
      vars[token.text] = std::string(path.substr(0, n));
      return true;
    }
  }
  return false;
}

// Whether CleanPath would give `path` back as it is, told without building the clean form:
// rooted, and no empty, "." or ".." segment.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
      path.find("/../") != std::string_view::npos) {
    return false;
  }
  return !path.ends_with("/.") && !path.ends_with("/..");
}

Handler wrap(Handler handler, const std::vector<Middleware>& wrappers) {
  // The first wrapper added is the outermost, so it runs first.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it)
    handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace

struct Router::Route {
  std::vector<Token> tokens;
  bool prefix = false;
  std::string method;
  Handler handler;
  Handler served;               // `handler` inside every wrapper in front of it
  std::unique_ptr<Router> sub;  // set for a sub-table instead of a handler
  bool quick = false;
  bool fromMemory = false;
};

std::vector<Middleware> Router::inFront() const {
  std::vector<Middleware> all = above_;
  all.insert(all.end(), wrappers_.begin(), wrappers_.end());
  return all;
}

void Router::rewrap() {
  for (const auto& route : routes_) {
    if (route->sub) {
      route->sub->above_ = inFront();
      route->sub->rewrap();
    } else {
      route->served = wrap(route->handler, inFront());
    }
  }
}

void Router::Handle(const std::string& pattern, Handler handler, std::string method) {
  auto route = std::make_shared<Route>();
  route->tokens = compileTemplate(pattern);
  route->method = std::move(method);
  route->served = wrap(handler, inFront());
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::HandlePrefix(const std::string& prefix, Handler handler, std::string method) {
  Handle(prefix, std::move(handler), std::move(method));
  routes_.back()->prefix = true;
}

void Router::MarkQuick() {
  if (!routes_.empty()) routes_.back()->quick = true;
}

void Router::MarkFromMemory() {
  if (!routes_.empty()) routes_.back()->fromMemory = true;
}

Router& Router::SubRouter(const std::string& prefix) {
  auto route = std::make_shared<Route>();
  route->tokens = compileTemplate(prefix);
  route->prefix = true;
  route->sub = std::make_unique<Router>();
  Router& sub = *route->sub;
  sub.above_ = inFront();
  routes_.push_back(std::move(route));
  return sub;
}

void Router::Use(Middleware middleware) {
  wrappers_.push_back(std::move(middleware));
  rewrap();
}

const Router::Route* Router::select(Request& r) const {
  Vars vars;
  for (const auto& route : routes_) {
    if (!route->method.empty() && route->method != r.method) continue;
    vars.clear();
    if (!matchFrom(route->tokens, 0, r.path, route->prefix, vars)) continue;
    if (!route->sub) {
      r.vars = std::move(vars);
      return route.get();
    }
    const Route* chosen = route->sub->select(r);  // sets the variables of its own route
    if (!chosen) continue;
    for (auto& [k, v] : vars) r.vars.emplace(k, v);
    return chosen;
  }
  return nullptr;
}

const Router::Route* Router::find(const Request& r, bool& wrapped) const {
  for (const auto& route : routes_) {
    if (!route->method.empty() && route->method != r.method) continue;
    Vars vars;
    if (!matchFrom(route->tokens, 0, r.path, route->prefix, vars)) continue;
    const Route* found = route->sub ? route->sub->find(r, wrapped) : route.get();
    if (!found) continue;
    wrapped = wrapped || !wrappers_.empty();
    return found;
  }
  return nullptr;
}

Placement Router::Place(const Request& r) const {
  if (!alreadyClean(r.path) && CleanPath(r.path) != r.path) return Placement::kLoop;
  bool wrapped = false;
  const Route* route = find(r, wrapped);
  if (route == nullptr) {
    return notFoundOnThread_ && notFoundOnThread_(r) ? Placement::kThread : Placement::kLoop;
  }
  if (route->quick && !wrapped) return Placement::kLoop;
  return route->fromMemory ? Placement::kTry : Placement::kThread;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (!alreadyClean(r.path)) {
    const std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string location = internal::EscapePath(clean);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.Header().Set("Location", std::move(location));
      w.WriteHeader(301);
      return;
    }
  }
  const Route* route = select(r);
  if (!route) return notFound_ ? notFound_(w, r) : TextError(w, 404, kPlainFailures.notFound);
  route->served(w, r);
}

void Router::SetNotFound(Handler handler, std::function<bool(const Request&)> onThread) {
  notFound_ = std::move(handler);
  notFoundOnThread_ = std::move(onThread);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted(path);
  if (rooted.front() != '/') rooted.insert(rooted.begin(), '/');
  std::string clean = internal::CleanRooted(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace http
