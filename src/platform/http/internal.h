// internal: helpers shared by the files of platform_http and reached by its tests; not for
// other units.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result.h"

namespace http::internal {

// Escapes a whole path ("/" kept), as a URL's path is written out.
std::string EscapePath(std::string_view path);
// The raw path a request keeps beside its decoded one: "" when `raw` is the plain encoding
// of `decoded`.
std::string RawPathFor(std::string_view raw, std::string_view decoded);
// Go-style path.Clean of a rooted path: "/a/../b/" -> "/b".
std::string CleanRooted(std::string_view path);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::time_t t);
// Accepts the IMF-fixdate, RFC 850 and asctime forms; nullopt for anything else.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);
// Whether an answer with this status may carry a body.
bool BodyAllowed(int status);

// The content type for a file extension (".css", case-insensitive); "" when unknown.
std::string TypeByExtension(std::string_view ext);

// "text/html; charset=UTF-8" -> type "text/html" (lower case) and its parameters (names lower
// case, quoted values unquoted).
struct MediaType {
  std::string type;
  Values params;
  std::string Param(std::string_view name) const;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

// The plain (non-file) fields of a multipart/form-data body. Fails on a malformed body.
Result<Values> ParseMultipartForm(std::string_view body, std::string_view boundary);

// "127.0.0.1:54321" or "[::1]:54321" for a connected socket; IPv4 clients of a dual-stack
// socket as IPv4; "" when it cannot be told.
std::string PeerName(int fd);
// One piece of a chunked body: its size in hex, CRLF, the bytes, CRLF.
std::string Chunk(std::string_view data);

// The weight, in thousandths, that an Accept-Encoding value gives a content coding ("br",
// "gzip", which "x-gzip" names too): that of the coding where it is listed, else that of "*",
// else 0. 0 means the client refuses the coding.
int CodingWeight(std::string_view acceptEncoding, std::string_view coding);
// Whether an Accept-Encoding value lets the answer be gzipped ("gzip", "x-gzip" or "*" with a
// weight above 0).
bool AcceptsGzip(std::string_view acceptEncoding);
// Whether answers of this Content-Type are worth compressing (texts, JSON, SVG; not event
// streams, which must leave event by event).
bool Compressible(std::string_view contentType);
// `data` in the gzip format (zlib at `level`: 6, its usual balance of size and time, for answers
// made per request; 9 for what is compressed once and sent many times); nullopt if zlib fails.
std::optional<std::string> Gzip(std::string_view data, int level = 6);

// Valid HTTP token (header field name, cookie name).
bool IsToken(std::string_view s);
// Trims spaces and tabs at both ends.
std::string_view TrimOWS(std::string_view s);

}  // namespace http::internal
