// fileserver: serves a directory below a URL prefix, as an ordinary static file server:
// cleaned paths that never leave the root, 404/403, type by extension else sniffed,
// Last-Modified and conditional requests, single and multiple byte ranges, "index.html"
// redirected to its directory, directories redirected to a final "/" and answered with their
// index.html or a listing. Bodies go from the file to the socket with sendfile(2); where copies
// are looked for, a "name.br" or "name.gz" beside a file, at least as new, is served instead to
// clients that accept brotli or gzip (the coding the client weighs highest, brotli on a tie;
// never for a range), with "Vary: Accept-Encoding"; elsewhere small text files may be gzipped in
// memory instead (FileServerOptions::gzipKept).
// Small files and the copies of larger ones are kept in memory with their answers made ready
// (file_cache.h says when an entry holds): a plain GET or HEAD of one (no range, no condition)
// is answered from memory after a check that its name, and each copy's, still leads below the
// root to what was read (one lstat(2) for a name right below the root, an openat2(2) and an
// fstat deeper down). Every other request opens the file, as does any request once the file
// has changed.
#pragma once

#include <chrono>
#include <cstddef>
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
  // Paths below the root (beginning with one of these) where "name.br" and "name.gz" copies are
  // looked for.
  std::vector<std::string> precompressedUnder = {"/"};
  // Whether a text file elsewhere (a script, a stylesheet: compressible by its extension, between
  // 1 KB and 64 KB) is gzipped in memory when it is kept there, and sent so to clients that take
  // gzip: it is made once from the bytes kept and goes with them, so a changed file is never
  // answered by an older packing. Its answers, from memory or the disk, carry
  // "Vary: Accept-Encoding"; ranges and conditional requests take the file itself.
  bool gzipKept = false;
  // Files kept in memory (limits.h: kKeptFileBytes), all of them within `totalBytes` (0: none
  // kept), once unchanged for `settle`.
  struct InMemory {
    std::size_t totalBytes = 4 << 20;
    std::chrono::milliseconds settle{1000};
  };
  InMemory inMemory;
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
