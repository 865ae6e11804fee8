// Request accessors: form values (body first, then query), query, route and context values.
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"

namespace http {
namespace {

std::string firstOf(const Values& values, std::string_view name) {
  const auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

bool hasFormBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// One "a=b&c=d" text parses the way browsers and the usual form decoders accept it.
bool formTextParses(std::string_view text) {
  std::size_t pairs = 0;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (!pair.empty() && ++pairs > kMaxFormPairs) return false;
    if (pair.find(';') != std::string_view::npos) return false;
    const std::size_t eq = pair.find('=');
    if (!Unescape(pair.substr(0, eq), true)) return false;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true)) return false;
  }
  return true;
}

}  // namespace

void Request::parseFormOnce() const {
  if (formParsed_) return;
  formParsed_ = true;
  query_ = ParseQuery(rawQuery);
  if (!hasFormBody(method)) return;
  const auto media = internal::ParseMediaType(headers.Get("Content-Type"));
  if (!media) return;
  if (media->type == "application/x-www-form-urlencoded") {
    form_ = ParseQuery(body);
  } else if (media->type == "multipart/form-data") {
    const std::string boundary = media->Param("boundary");
    if (boundary.empty()) return;
    auto parsed = internal::ParseMultipartForm(body, boundary);
    // A malformed body contributes nothing; the query values still count.
    if (parsed) form_ = std::move(*parsed);
  }
}

std::string Request::FormValue(std::string_view name) const {
  parseFormOnce();
  const auto it = form_.find(name);
  if (it != form_.end() && !it->second.empty()) return it->second.front();
  return firstOf(query_, name);
}

std::string Request::QueryValue(std::string_view name) const {
  parseFormOnce();
  return firstOf(query_, name);
}

bool Request::FormParses() const {
  if (!formTextParses(rawQuery)) return false;
  if (!hasFormBody(method)) return true;
  // The body counts only when the form reader reads it as a URL-encoded form.
  const auto media = internal::ParseMediaType(headers.Get("Content-Type"));
  return !(media && media->type == "application/x-www-form-urlencoded") || formTextParses(body);
}

std::string Request::Var(std::string_view name) const {
  const auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

std::string Request::ContextValue(std::string_view key) const {
  const auto it = context.find(key);
  return it == context.end() ? "" : it->second;
}

}  // namespace http
