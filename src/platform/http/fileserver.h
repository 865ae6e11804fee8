// fileserver: serves a directory below a URL prefix, as an ordinary static file server:
// cleaned paths that never leave the root, 404/403, type by extension else sniffed,
// Last-Modified and conditional requests, single and multiple byte ranges, "index.html"
// redirected to its directory, directories redirected to a final "/" and answered with their
// index.html or a listing. The files are read on every request; nothing is cached.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace http {

// Serves `root` (a directory path relative to the working directory or absolute) for
// requests whose path begins with `prefix` ("/templates/assets/").
Handler FileServer(std::string prefix, std::string root);

// Answers with the one regular file at `path` as FileServer answers with its files: Last-Modified,
// conditional requests, single and multiple byte ranges (206). A Content-Type set before the call
// is kept. A file that cannot be opened or is not a regular file is answered 404 (403 when its
// permissions refuse it).
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace http
