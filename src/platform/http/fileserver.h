// fileserver: serves a directory below a URL prefix, as an ordinary static file server:
// cleaned paths that never leave the root, 404/403, type by extension else sniffed,
// Last-Modified and conditional requests, single and multiple byte ranges, "index.html"
// redirected to its directory, directories redirected to a final "/" and answered with their
// index.html or a listing. The files are opened on every request; nothing is cached. Bodies go
// from the file to the socket with sendfile(2); where copies are looked for, a "name.gz" beside
// a file, at least as new, is served instead to clients that accept gzip (never for a range),
// with "Vary: Accept-Encoding".
#pragma once

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace http {

struct FileServerOptions {
  // Cache-Control of the files whose path below the root begins with `under` ("/vendor/"); the
  // first rule that applies wins; none: no Cache-Control.
  struct CacheRule {
    std::string under;
    std::string cacheControl;
  };
  std::vector<CacheRule> cache;
  // Paths below the root (beginning with one of these) where "name.gz" copies are looked for.
  std::vector<std::string> precompressedUnder = {"/"};
};

// Serves `root` (a directory path relative to the working directory or absolute) for
// requests whose path begins with `prefix` ("/templates/assets/").
Handler FileServer(std::string prefix, std::string root, FileServerOptions options = {});

// Answers with the one regular file at `path` as FileServer answers with its files: Last-Modified,
// conditional requests, single and multiple byte ranges (206). A Content-Type set before the call
// is kept. A file that cannot be opened or is not a regular file is answered 404 (403 when its
// permissions refuse it).
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace http
