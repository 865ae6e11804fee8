// FileServer: a static file server below a URL prefix. Paths are cleaned and resolved
// (symbolic links included) and must stay inside the root; conditional requests and byte
// ranges follow RFC 9110.
#include "platform/http/fileserver.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/http/fileserver_internal.h"
#include "platform/http/internal.h"
#include "platform/http/socket.h"

namespace http {
namespace {

using internal::Fd;

void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

// The error answer of a failed open or stat.
void openError(ResponseWriter& w, int err) {
  if (err == EACCES || err == EPERM) return TextError(w, 403, "403 Forbidden");
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    return TextError(w, 404, "404 page not found");
  }
  TextError(w, 500, "500 Internal Server Error");
}

// realpath(3) of `path`, refused (ENOENT) when it lies outside `root`.
bool resolveInside(const std::string& root, const std::string& path, std::string& out, int& err) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    err = errno;
    return false;
  }
  out = real.get();
  if (out == root || (out.size() > root.size() && out.compare(0, root.size(), root) == 0 &&
                      (root == "/" || out[root.size()] == '/'))) {
    return true;
  }
  err = ENOENT;  // a link that leads out of the root is, for the client, no file at all
  return false;
}

// The served directory as this request found it: an open handle, and the configured path for
// the rare name that needs resolving by hand.
struct Root {
  std::string configured;
  Fd fd;
};

struct Opened {
  Fd fd;
  struct stat st {};
  std::string name;  // the file's own name, for its extension
};

bool checkKind(Opened& f, const std::string& name, int& err) {
  if (::fstat(f.fd.get(), &f.st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(f.st.st_mode) && !S_ISDIR(f.st.st_mode)) {
    err = ENOENT;  // devices, sockets and FIFOs are not served
    return false;
  }
  f.name = baseName(name);
  return true;
}

// One system call for the whole path: the kernel resolves `name` below `rootFd` and refuses
// to leave it (an absolute link, or ".." past the root). Returns false with `err` set, EXDEV
// when the name takes such a way out, which only the slower check can judge.
bool openBeneath(int rootFd, const std::string& name, Opened& f, int& err) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang us
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string rel = name.empty() || name == "/" ? "." : name.substr(1);
  f.fd = Fd(static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how)));
  if (!f.fd) {
    err = errno == ENOSYS ? EXDEV : errno;
    return false;
  }
  return checkKind(f, name, err);
}

// Opens `name` (cleaned, rooted) below `root`; false with errno in `err`.
bool openBelow(const Root& root, const std::string& name, Opened& f, int& err) {
  if (openBeneath(root.fd.get(), name, f, err)) return true;
  if (err != EXDEV) return false;
  // A link that leaves by an absolute path may still land inside: resolve it by hand.
  std::unique_ptr<char, decltype(&std::free)> base(::realpath(root.configured.c_str(), nullptr),
                                                   &std::free);
  if (!base) {
    err = errno;
    return false;
  }
  std::string real;
  if (!resolveInside(base.get(), base.get() + name, real, err)) return false;
  f.fd = Fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.fd) {
    err = errno;
    return false;
  }
  return checkKind(f, name, err);
}

// A link to a relative name; "./" keeps a name with a colon from reading as a scheme.
std::string relativeHref(std::string_view name) {
  std::string href = internal::EscapePath(name);
  const std::size_t slash = href.find('/');
  if (href.substr(0, slash).find(':') != std::string::npos) href = "./" + href;
  return href;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

void listDirectory(ResponseWriter& w, const Opened& dir) {
  Fd copy(::dup(dir.fd.get()));
  std::unique_ptr<DIR, CloseDir> d(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!d) return TextError(w, 500, "Error reading directory");
  [[maybe_unused]] const int owned = copy.release();  // the DIR stream closes it now
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
    names.push_back(isDir ? name + "/" : name);
  }
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    body += "<a href=\"" + HTMLEscape(relativeHref(name)) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Write(body);
}

void setLastModified(ResponseWriter& w, std::time_t mtime) {
  if (mtime > 0) w.Header().Set("Last-Modified", internal::FormatHTTPDate(mtime));
}

std::string randomBoundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) {
    const unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// Copies `length` bytes from `offset`; stops early when the client has gone.
void copyRange(ResponseWriter& w, const Request& r, int fd, std::int64_t offset,
               std::int64_t length) {
  if (length > 0 && !r.stop.stop_requested()) w.WriteFile(fd, offset, length);
}

std::string sniffFile(int fd) {
  char buf[512];
  ssize_t n;
  do n = ::pread(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  return SniffContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// Drops the headers that described the file before an error answer replaces it.
void errorAnswer(ResponseWriter& w, int status, std::string_view message) {
  for (const char* h : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"})
    w.Header().Del(h);
  TextError(w, status, message);
}

void serveMultipart(ResponseWriter& w, const Request& r, const Opened& f,
                    const std::vector<internal::ByteRange>& ranges, const std::string& ctype) {
  const std::string boundary = randomBoundary();
  const auto size = static_cast<std::int64_t>(f.st.st_size);
  std::vector<std::string> heads;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string head = i == 0 ? "" : "\r\n";
    head += "--" + boundary + "\r\nContent-Range: " + internal::ContentRange(ranges[i], size) +
            "\r\nContent-Type: " + ctype + "\r\n\r\n";
    total += static_cast<std::int64_t>(head.size()) + ranges[i].length;
    heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<std::int64_t>(tail.size());
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (r.method == "HEAD") return;
  for (std::size_t i = 0; i < ranges.size() && !r.stop.stop_requested(); ++i) {
    w.Write(heads[i]);
    copyRange(w, r, f.fd.get(), ranges[i].start, ranges[i].length);
  }
  w.Write(tail);
}

// What one file server serves from and how.
struct Serving {
  const Root& root;
  const FileServerOptions& options;
};

void setCacheControl(ResponseWriter& w, const Serving& at, const std::string& name) {
  for (const auto& rule : at.options.cache) {
    if (name.compare(0, rule.under.size(), rule.under) == 0) {
      w.Header().Set("Cache-Control", rule.cacheControl);
      return;
    }
  }
}

// Serves "name.gz" instead when it is there, at least as new as the file, and the client takes
// gzip; a range is always served from the file itself. True when it answered.
bool servePrecompressed(ResponseWriter& w, const Request& r, const Serving& at,
                        const std::string& name, const Opened& f) {
  const auto& under = at.options.precompressedUnder;
  if (name.empty() || std::none_of(under.begin(), under.end(), [&](const std::string& prefix) {
        return name.compare(0, prefix.size(), prefix) == 0;
      })) {
    return false;
  }
  Opened packed;
  int err = 0;
  if (!openBelow(at.root, name + ".gz", packed, err) || !S_ISREG(packed.st.st_mode) ||
      packed.st.st_mtime < f.st.st_mtime) {
    return false;
  }
  w.Header().Add("Vary", "Accept-Encoding");
  if (r.headers.Has("Range") || !internal::AcceptsGzip(r.headers.Get("Accept-Encoding"))) {
    return false;
  }
  w.Header().Set("Content-Encoding", "gzip");
  w.Header().Set("Content-Length", std::to_string(packed.st.st_size));
  w.WriteHeader(200);
  if (r.method != "HEAD") copyRange(w, r, packed.fd.get(), 0, packed.st.st_size);
  return true;
}

void serveContent(ResponseWriter& w, const Request& r, const Serving& at, const std::string& name,
                  const Opened& f) {
  const std::time_t mtime = f.st.st_mtime;
  setCacheControl(w, at, name);
  setLastModified(w, mtime);
  std::string rangeHeader;
  if (internal::CheckPreconditions(w, r, mtime, rangeHeader)) return;
  std::string ctype = w.Header().Get("Content-Type");
  if (!w.Header().Has("Content-Type")) {
    ctype = internal::TypeByExtension(extensionOf(f.name));
    if (ctype.empty()) ctype = sniffFile(f.fd.get());
    w.Header().Set("Content-Type", ctype);
  }
  if (servePrecompressed(w, r, at, name, f)) return;
  const auto size = static_cast<std::int64_t>(f.st.st_size);
  auto ranges = internal::ParseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().code == ErrorCode::NotFound && size == 0) {
      // A client that always asks for a range gets an empty file whole rather than a 416.
      ranges = std::vector<internal::ByteRange>{};
    } else {
      if (ranges.error().code == ErrorCode::NotFound) {
        w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      }
      return errorAnswer(w, 416, ranges.error().message);
    }
  }
  std::int64_t sum = 0;
  for (const auto& range : *ranges) sum += range.length;
  // Ranges that add up to more than the file are a probe or a broken client: send it whole.
  if (sum > size) ranges->clear();
  if (ranges->size() > 1) return serveMultipart(w, r, f, *ranges, ctype);
  std::int64_t offset = 0, length = size;
  int status = 200;
  if (ranges->size() == 1) {
    offset = ranges->front().start;
    length = ranges->front().length;
    status = 206;
    w.Header().Set("Content-Range", internal::ContentRange(ranges->front(), size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty())
    w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method != "HEAD") copyRange(w, r, f.fd.get(), offset, length);
}

void serveDirectory(ResponseWriter& w, const Request& r, const Serving& at,
                    const std::string& name, Opened& dir) {
  Opened index;
  int err = 0;
  const std::string indexName = (name == "/" ? "" : name) + "/index.html";
  if (openBelow(at.root, indexName, index, err) && S_ISREG(index.st.st_mode)) {
    return serveContent(w, r, at, indexName, index);
  }
  if (internal::CheckIfModifiedSince(r, dir.st.st_mtime) == internal::Cond::kFalse) {
    return internal::WriteNotModified(w);
  }
  setLastModified(w, dir.st.st_mtime);
  listDirectory(w, dir);
}

// `upath` is the request path below the prefix, with a leading "/".
void serveFile(ResponseWriter& w, const Request& r, const Serving& at, const std::string& upath) {
  if (upath.size() >= 11 && upath.compare(upath.size() - 11, 11, "/index.html") == 0) {
    return localRedirect(w, r, "./");
  }
  const std::string name = internal::CleanRooted(upath);
  if (name.find('\0') != std::string::npos) return TextError(w, 404, "404 page not found");
  Opened f;
  int err = 0;
  if (!openBelow(at.root, name == "/" ? "" : name, f, err)) return openError(w, err);
  const bool isDir = S_ISDIR(f.st.st_mode);
  if (isDir && upath.back() != '/') return localRedirect(w, r, baseName(upath) + "/");
  if (!isDir && upath.back() == '/') return localRedirect(w, r, "../" + baseName(upath));
  if (isDir) return serveDirectory(w, r, at, name, f);
  serveContent(w, r, at, name, f);
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  Opened f;
  // O_NONBLOCK: opening a FIFO must not hang the request.
  f.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.fd || ::fstat(f.fd.get(), &f.st) != 0) return openError(w, errno);
  if (!S_ISREG(f.st.st_mode)) return TextError(w, 404, "404 page not found");
  f.name = baseName(path);
  // One file on its own: no folder rules, no precompressed copies.
  static const FileServerOptions kAlone{{}, {}};
  const Root none{"", Fd()};
  serveContent(w, r, Serving{none, kAlone}, "", f);
}

Handler FileServer(std::string prefix, std::string root, FileServerOptions options) {
  return [prefix = std::move(prefix), root = std::move(root), options = std::move(options)](
             ResponseWriter& w, Request& r) {
    const bool pathOK = !prefix.empty() && r.path.compare(0, prefix.size(), prefix) == 0;
    const bool rawOK =
        r.rawPath.empty() || (!prefix.empty() && r.rawPath.compare(0, prefix.size(), prefix) == 0);
    if (!pathOK || !rawOK) return TextError(w, 404, "404 page not found");
    std::string upath = r.path.substr(prefix.size());
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    // The root is opened on every request: it may appear, move or be replaced while we run.
    Root opened{root, Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))};
    if (!opened.fd) return openError(w, errno);
    serveFile(w, r, Serving{opened, options}, upath);
  };
}

}  // namespace http
