// Fuzzes the parsing of what a client puts in a query string or a form body: Request::FormValue
// over a multipart/form-data or URL-encoded body, ParseQuery, ParseMediaType, Unescape and the
// cookie header, with round-trip checks of the escaping helpers.
// First byte: the low six bits give the length of the boundary that follows it; bit 6 quotes
// the boundary in the Content-Type; bit 7 sends the rest as a URL-encoded body instead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace {

void checkEscapes(std::string_view text) {
  const auto query = http::Unescape(http::QueryEscape(text), true);
  if (!query || *query != text) std::abort();
  const auto path = http::Unescape(http::PathEscape(text), false);
  if (!path || *path != text) std::abort();
  (void)http::Unescape(text, true);
  (void)http::Unescape(text, false);
}

void checkQuery(std::string_view text) {
  const http::Values values = http::ParseQuery(text);
  if (http::ParseQuery(http::EncodeForm(values)) != values) std::abort();
}

void formRequest(unsigned mode, std::string_view boundary, std::string_view body) {
  http::Request r;
  r.method = "POST";
  r.rawQuery = std::string(body.substr(0, body.size() / 4));
  if ((mode & 0x80) != 0) {
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  } else if ((mode & 0x40) != 0) {
    r.headers.Set("Content-Type",
                  "multipart/form-data; boundary=\"" + std::string(boundary) + "\"");
  } else {
    r.headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(boundary));
  }
  r.body = std::string(body);
  for (const char* name : {"name", "username", "password", "id", ""}) (void)r.FormValue(name);
  (void)r.QueryValue("q");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const unsigned mode = data[0];
  std::string_view rest = all.substr(1);
  const std::string_view boundary = rest.substr(0, mode & 0x3F);
  rest.remove_prefix(boundary.size());

  formRequest(mode, boundary, rest);
  (void)http::internal::ParseMultipartForm(rest, boundary);
  if (const auto media = http::internal::ParseMediaType(all)) (void)media->Param("boundary");
  checkEscapes(all);
  checkQuery(all);

  http::Request cookies;
  cookies.headers.Set("Cookie", std::string(all));
  (void)cookies.CookieValue("token");
  return 0;
}
