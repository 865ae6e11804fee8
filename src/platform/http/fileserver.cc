// FileServer: a static file server below a URL prefix. Paths are cleaned and resolved
// (symbolic links included) and must stay inside the root; conditional requests and byte
// ranges follow RFC 9110.
#include "platform/http/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/file_cache.h"
#include "platform/http/fileserver_internal.h"
#include "platform/http/internal.h"
#include "platform/http/limits.h"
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
    return TextError(w, 404, kPlainFailures.notFound);
  }
  TextError(w, 500, kPlainFailures.failed);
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
  const std::string& configured;
  int fd = -1;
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
  if (openBeneath(root.fd, name, f, err)) return true;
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
    head.append("--").append(boundary).append("\r\nContent-Range: ");
    head.append(internal::ContentRange(ranges[i], size)).append("\r\nContent-Type: ");
    head.append(ctype).append("\r\n\r\n");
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

// What one file server serves from and how; `kept` is where its small files stay in memory
// (none for a file served on its own).
struct Serving {
  const Root& root;
  const FileServerOptions& options;
  internal::FileCache* kept = nullptr;
};

// The Cache-Control the rules give the file at `name`; nullptr when none applies.
const std::string* cacheControlFor(const Serving& at, const std::string& name) {
  for (const auto& rule : at.options.cache) {
    if (name.compare(0, rule.under.size(), rule.under) == 0) return &rule.cacheControl;
  }
  return nullptr;
}

void setCacheControl(ResponseWriter& w, const Serving& at, const std::string& name) {
  if (const std::string* value = cacheControlFor(at, name)) w.Header().Set("Cache-Control", *value);
}

bool copiesLookedFor(const Serving& at, const std::string& name) {
  const auto& under = at.options.precompressedUnder;
  return !name.empty() && std::any_of(under.begin(), under.end(), [&](const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
  });
}

// Whether the memory keeps `f` gzipped as well (FileServerOptions::gzipKept). Told from its name
// and size alone, so that every answer of it, from memory or from the disk, says that it varies.
bool gzippedWhenKept(const Serving& at, const std::string& name, const Opened& f) {
  if (at.kept == nullptr || !at.options.gzipKept || copiesLookedFor(at, name)) return false;
  if (f.st.st_size < static_cast<off_t>(kCompressFrom) || f.st.st_size > kSendFileFrom) {
    return false;
  }
  return internal::Compressible(internal::TypeByExtension(extensionOf(f.name)));
}

// The copies set-up may leave beside a file, in the order preferred when a client weighs their
// codings alike: brotli's are the smaller.
struct Copy {
  const char* suffix;
  const char* coding;
};
constexpr Copy kCopies[] = {{".br", "br"}, {".gz", "gzip"}};
constexpr std::size_t kNoCopy = std::size(kCopies);

// The index in kCopies of the copy, among those `there(i)` holds for, in the coding the client
// weighs highest (the earlier one on a tie); kNoCopy when it takes none of them.
template <typename There>
std::size_t preferredCopy(std::string_view acceptEncoding, There there) {
  std::size_t best = kNoCopy;
  int bestWeight = 0;
  for (std::size_t i = 0; i < std::size(kCopies); ++i) {
    if (!there(i)) continue;
    const int weight = internal::CodingWeight(acceptEncoding, kCopies[i].coding);
    if (weight > bestWeight) {
      bestWeight = weight;
      best = i;
    }
  }
  return best;
}

// Opens the copy `copyName` of the file `f` when it is a regular file at least as new as `f`.
bool openFreshCopy(const Serving& at, const std::string& copyName, const Opened& f,
                   Opened& packed) {
  int err = 0;
  return openBelow(at.root, copyName, packed, err) && S_ISREG(packed.st.st_mode) &&
         packed.st.st_mtime >= f.st.st_mtime;
}

// Serves a copy ("name.br", "name.gz") instead when one is there, at least as new as the file,
// in a coding the client takes: the one it weighs highest, brotli on a tie. A range is always
// served from the file itself. True when it answered.
bool servePrecompressed(ResponseWriter& w, const Request& r, const Serving& at,
                        const std::string& name, const Opened& f) {
  if (!copiesLookedFor(at, name)) return false;
  Opened packed[std::size(kCopies)];
  bool fresh[std::size(kCopies)] = {};
  for (std::size_t i = 0; i < std::size(kCopies); ++i) {
    fresh[i] = openFreshCopy(at, name + kCopies[i].suffix, f, packed[i]);
  }
  if (std::none_of(std::begin(fresh), std::end(fresh), [](bool there) { return there; })) {
    return false;
  }
  w.Header().Add("Vary", "Accept-Encoding");
  const std::size_t best =
      preferredCopy(r.headers.Get("Accept-Encoding"), [&](std::size_t i) { return fresh[i]; });
  if (best == kNoCopy || r.headers.Has("Range")) return false;
  const Opened& chosen = packed[best];
  w.Header().Set("Content-Encoding", kCopies[best].coding);
  w.Header().Set("Content-Length", std::to_string(chosen.st.st_size));
  w.WriteHeader(200);
  if (r.method != "HEAD") copyRange(w, r, chosen.fd.get(), 0, chosen.st.st_size);
  return true;
}

void serveContent(ResponseWriter& w, const Request& r, const Serving& at, const std::string& name,
                  const Opened& f) {
  const std::time_t mtime = f.st.st_mtime;
  setCacheControl(w, at, name);
  setLastModified(w, mtime);
  if (gzippedWhenKept(at, name, f)) w.Header().Add("Vary", "Accept-Encoding");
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
  // Ranges that add up to more than the file, or too many of them, are a probe or a broken
  // client: send it whole.
  if (sum > size || ranges->size() > kMaxRanges) ranges->clear();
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

// The whole of a file of `size` bytes; false when it could not be read or came out shorter.
bool readWhole(int fd, off_t size, std::string& out) {
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The copies beside a kept file, judged as servePrecompressed judges them, one entry per kCopies
// element. False when the file cannot be kept because of them (a copy that is there but cannot
// be opened or kept yet).
bool keepCopies(const Serving& at, const std::string& name, const Opened& f, const Fields& fields,
                internal::CachedFile& entry) {
  entry.copyLookedFor = true;
  entry.copies.resize(std::size(kCopies));
  for (std::size_t i = 0; i < std::size(kCopies); ++i) {
    Opened packed;
    int err = 0;
    if (!openBelow(at.root, name + kCopies[i].suffix, packed, err)) {
      if (err == ENOENT) continue;
      return false;
    }
    internal::KeptCopy& kept = entry.copies[i];
    kept.identity = internal::IdentityOf(packed.st);
    if (!S_ISREG(packed.st.st_mode) || packed.st.st_mtime < f.st.st_mtime) continue;
    std::string bytes;
    if (!at.kept->Keeps(packed.st) || !readWhole(packed.fd.get(), packed.st.st_size, bytes)) {
      return false;
    }
    Fields packedFields = fields;
    packedFields.emplace_back("Vary", "Accept-Encoding");
    packedFields.emplace_back("Content-Encoding", kCopies[i].coding);
    kept.answer = Prepare(200, std::move(packedFields), std::move(bytes));
  }
  return true;
}

// The gzip answer of a kept file, when packing makes it smaller. Level 9: it is made once and
// sent many times.
std::optional<PreparedAnswer> gzippedAnswer(Fields fields, std::string_view body) {
  auto packed = internal::Gzip(body, 9);
  if (!packed || packed->size() >= body.size()) return std::nullopt;
  fields.emplace_back("Content-Encoding", "gzip");
  return Prepare(200, std::move(fields), std::move(*packed));
}

// Keeps a small regular file that has settled in memory, with the answers serveContent gives a
// plain GET of it: the file itself and, where copies are looked for, its brotli and gzip copies
// (else, for a text file where FileServerOptions::gzipKept asks, the file gzipped here). Returns
// the entry it kept; nullptr when it kept none (a good one was there already, or no room).
// A file larger than kSendFileFrom leaves faster from the disk, with sendfile(2), than copied
// from memory: only its copies are kept.
std::shared_ptr<const internal::CachedFile> keep(const Serving& at, const std::string& name,
                                                 const Opened& f) {
  if (at.kept == nullptr || !at.kept->Keeps(f.st)) return nullptr;
  const internal::FileIdentity identity = internal::IdentityOf(f.st);
  // A request that the memory cannot answer (a revalidation, a range) leaves a good entry be.
  if (const auto kept = at.kept->Find(name); kept && kept->file == identity) return nullptr;
  auto entry = std::make_shared<internal::CachedFile>();
  entry->file = identity;
  const bool whole = f.st.st_size <= kSendFileFrom;
  std::string body;
  if (whole && !readWhole(f.fd.get(), f.st.st_size, body)) return nullptr;
  Fields fields;
  if (const std::string* value = cacheControlFor(at, name)) {
    fields.emplace_back("Cache-Control", *value);
  }
  if (f.st.st_mtime > 0) {
    fields.emplace_back("Last-Modified", internal::FormatHTTPDate(f.st.st_mtime));
  }
  std::string ctype = internal::TypeByExtension(extensionOf(f.name));
  if (ctype.empty()) {
    ctype = whole ? SniffContentType(std::string_view(body).substr(0, 512)) : sniffFile(f.fd.get());
  }
  fields.emplace_back("Content-Type", std::move(ctype));
  if (copiesLookedFor(at, name) && !keepCopies(at, name, f, fields, *entry)) return nullptr;
  const bool anyCopy =
      std::any_of(entry->copies.begin(), entry->copies.end(),
                  [](const internal::KeptCopy& c) { return c.answer.has_value(); });
  if (!whole && !anyCopy) return nullptr;
  const bool gzipHere = whole && gzippedWhenKept(at, name, f);
  if (anyCopy || gzipHere) fields.emplace_back("Vary", "Accept-Encoding");
  if (gzipHere) entry->gzipped = gzippedAnswer(fields, body);
  fields.emplace_back("Accept-Ranges", "bytes");
  if (whole) entry->plain = Prepare(200, std::move(fields), std::move(body));
  if (!at.kept->Put(name, entry)) return nullptr;
  return entry;
}

void serveDirectory(ResponseWriter& w, const Request& r, const Serving& at, const std::string& name,
                    Opened& dir) {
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

// A request whose answer is the whole file as it is: GET or HEAD without a range or a condition.
bool plainRequest(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  for (const char* field : {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                            "If-Unmodified-Since"}) {
    if (r.headers.Has(field)) return false;
  }
  return true;
}

// The fields a prepared answer brings must not be set already (a handler in front may have set
// its own Content-Type, say): then the file takes the ordinary way.
bool headersLeaveRoom(ResponseWriter& w) {
  const Headers& h = w.Header();
  for (const char* field : {"Cache-Control", "Last-Modified", "Content-Type", "Vary",
                            "Content-Encoding", "Accept-Ranges", "Content-Length", "Etag"}) {
    if (h.Has(field)) return false;
  }
  return true;
}

// The answer `entry` holds for a plain request `r`: in the coding the client takes, else the file
// itself; nullptr when the memory holds neither (a large file goes out from the disk).
const PreparedAnswer* keptAnswer(const internal::CachedFile& entry, const Request& r) {
  const std::string accepted = r.headers.Get("Accept-Encoding");
  if (entry.copyLookedFor) {
    const std::size_t best =
        preferredCopy(accepted, [&](std::size_t i) { return entry.copies[i].answer.has_value(); });
    if (best != kNoCopy) return &*entry.copies[best].answer;
  } else if (entry.gzipped && internal::AcceptsGzip(accepted)) {
    return &*entry.gzipped;
  }
  return entry.plain ? &*entry.plain : nullptr;
}

// `upath` is the request path below the prefix, with a leading "/".
void serveFile(ResponseWriter& w, const Request& r, const Serving& at, const std::string& upath) {
  if (upath.size() >= 11 && upath.compare(upath.size() - 11, 11, "/index.html") == 0) {
    return localRedirect(w, r, "./");
  }
  const std::string name = internal::CleanRooted(upath);
  if (name.find('\0') != std::string::npos) return TextError(w, 404, kPlainFailures.notFound);
  Opened f;
  int err = 0;
  if (!openBelow(at.root, name == "/" ? "" : name, f, err)) return openError(w, err);
  const bool isDir = S_ISDIR(f.st.st_mode);
  if (isDir && upath.back() != '/') return localRedirect(w, r, baseName(upath) + "/");
  if (!isDir && upath.back() == '/') return localRedirect(w, r, "../" + baseName(upath));
  if (isDir) return serveDirectory(w, r, at, name, f);
  // A file just kept answers this request from memory already, as it will the next ones.
  if (const auto entry = keep(at, name, f); entry && plainRequest(r) && headersLeaveRoom(w)) {
    if (const PreparedAnswer* answer = keptAnswer(*entry, r)) {
      return w.WritePrepared(*answer, r.method != "HEAD");
    }
  }
  serveContent(w, r, at, name, f);
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  Opened f;
  // O_NONBLOCK: opening a FIFO must not hang the request.
  f.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.fd || ::fstat(f.fd.get(), &f.st) != 0) return openError(w, errno);
  if (!S_ISREG(f.st.st_mode)) return TextError(w, 404, kPlainFailures.notFound);
  f.name = baseName(path);
  // One file on its own: no folder rules, no precompressed copies.
  static const FileServerOptions kAlone = [] {
    FileServerOptions alone;
    alone.precompressedUnder.clear();
    return alone;
  }();
  static const std::string kNoFolder;
  const Root none{kNoFolder, -1};
  serveContent(w, r, Serving{none, kAlone}, "", f);
}

namespace {

// The served directory, held open from one request to the next and checked against its path
// at each use (one stat): a folder that appears, moves away or is replaced under the same path
// is seen at once, and opened afresh.
class HeldRoot {
 public:
  explicit HeldRoot(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // The directory now at the path; nullptr with `err` set when there is none.
  std::shared_ptr<const Fd> Current(int& err) {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) {
      err = errno;
      return nullptr;
    }
    if (!S_ISDIR(now.st_mode)) {
      err = ENOTDIR;
      return nullptr;
    }
    std::lock_guard lock(mu_);
    if (fd_ && now.st_dev == device_ && now.st_ino == inode_) return fd_;
    auto opened =
        std::make_shared<const Fd>(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!*opened || ::fstat(opened->get(), &st) != 0) {
      err = errno;
      return nullptr;
    }
    fd_ = std::move(opened);  // a request still using the old one keeps it open
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return fd_;
  }

 private:
  const std::string path_;
  std::mutex mu_;  // guards fd_, device_ and inode_; held over the open of a replaced root only
  std::shared_ptr<const Fd> fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// One file server: what it was given, its root and its files kept in memory.
struct FileServerState {
  FileServerState(std::string prefix, std::string root, FileServerOptions options)
      : prefix(std::move(prefix)),
        root(std::move(root)),
        options(std::move(options)),
        kept({kKeptFileBytes, this->options.inMemory.totalBytes, this->options.inMemory.settle}) {}
  const std::string prefix;
  HeldRoot root;
  const FileServerOptions options;
  internal::FileCache kept;
};

// What `name` (clean, rooted) leads to below the root, reached as openBeneath reaches it (never
// out of the root) but not opened for reading; nullopt with `err` set when nothing is reached
// that way. A name of one component can only leave the root by being a link, and lstat(2)
// shows a link as itself; the root's own path is followed as when the root is opened. So one
// call tells, and it sees a replaced root too. (A file kept through a link inside the root
// then never matches, and takes the ordinary way.)
std::optional<internal::FileIdentity> identityBeneath(HeldRoot& root, const std::string& name,
                                                      int& err) {
  struct stat st {};
  if (name.find('/', 1) == std::string::npos) {
    const std::string path = root.Path() + name;
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      return std::nullopt;
    }
    return internal::IdentityOf(st);
  }
  const auto rootFd = root.Current(err);
  if (!rootFd) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* rel = name.c_str() + 1;
  const Fd fd(static_cast<int>(::syscall(SYS_openat2, rootFd->get(), rel, &how, sizeof how)));
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  return internal::IdentityOf(st);
}

// Whether the name and its copies still lead, below the root, to what `entry` was made from.
bool stillKept(FileServerState& s, const std::string& name, const internal::CachedFile& entry) {
  int err = 0;
  if (identityBeneath(s.root, name, err) != entry.file) return false;
  if (!entry.copyLookedFor) return true;
  for (std::size_t i = 0; i < std::size(kCopies); ++i) {
    err = 0;
    const auto copy = identityBeneath(s.root, name + kCopies[i].suffix, err);
    if (copy != entry.copies[i].identity || (!copy && err != ENOENT)) return false;
  }
  return true;
}

// Answers a plain request for `name` from memory when the name still leads to the file kept,
// unchanged, and its copies are as they were too. True when it answered.
bool serveKept(ResponseWriter& w, const Request& r, FileServerState& s, const std::string& name) {
  if (!plainRequest(r)) return false;
  const auto entry = s.kept.Find(name);
  if (!entry) return false;
  const PreparedAnswer* answer = keptAnswer(*entry, r);
  if (answer == nullptr) return false;  // a large file itself goes out from the disk
  if (!stillKept(s, name, *entry)) {
    s.kept.Drop(name);
    return false;
  }
  w.WritePrepared(*answer, r.method != "HEAD");
  return true;
}

void serveBelow(ResponseWriter& w, Request& r, FileServerState& s) {
  const std::string& prefix = s.prefix;
  const bool pathOK = !prefix.empty() && r.path.compare(0, prefix.size(), prefix) == 0;
  const bool rawOK =
      r.rawPath.empty() || (!prefix.empty() && r.rawPath.compare(0, prefix.size(), prefix) == 0);
  if (!pathOK || !rawOK) return TextError(w, 404, kPlainFailures.notFound);
  std::string upath = r.path.substr(prefix.size());
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  // Only a clean name of a file can be in memory: a directory, a name to redirect or one to
  // clean first takes the ordinary way.
  const bool mayBeKept = upath.back() != '/' && upath.find('\0') == std::string::npos &&
                         internal::CleanRooted(upath) == upath && headersLeaveRoom(w);
  if (mayBeKept && serveKept(w, r, s, upath)) return;
  int err = 0;
  const auto rootFd = s.root.Current(err);
  if (!rootFd) return openError(w, err);
  const Root root{s.root.Path(), rootFd->get()};
  serveFile(w, r, Serving{root, s.options, &s.kept}, upath);
}

}  // namespace

Handler FileServer(std::string prefix, std::string root, FileServerOptions options) {
  auto state =
      std::make_shared<FileServerState>(std::move(prefix), std::move(root), std::move(options));
  return [state](ResponseWriter& w, Request& r) { serveBelow(w, r, *state); };
}

}  // namespace http
