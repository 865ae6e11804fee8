#include "library/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/sys/sys.h"

namespace library {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The names in a directory (without "." and ".."), sorted by bytes; the error text on failure.
Result<std::vector<std::string>> listNames(const std::string& path) {
  DirHandle dir(opendir(path.c_str()));
  if (!dir) return Fail(ErrorCode::Internal, osError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(ErrorCode::Internal, osError("readdirent", path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

WalkEntry entryFor(const std::string& path, const struct stat& st) {
  WalkEntry e;
  e.path = path;
  e.name = baseName(path);
  e.isDir = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) e.size = static_cast<std::int64_t>(st.st_size);
  e.isLink = S_ISLNK(st.st_mode);
  e.device = static_cast<std::uint64_t>(st.st_dev);
  e.inode = static_cast<std::uint64_t>(st.st_ino);
  return e;
}

Status walkEntry(WalkEntry entry, const WalkVisitor& visit);

// A path holding a NUL byte names no file. The C calls would read it only up to that byte, so
// a save path "upload/\0x" would list "upload/" again at every level of "upload/\0x/Film/Film/…"
// until the stack gave out.
int statusOf(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return EINVAL;
  return lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

Status walkPath(const std::string& path, const WalkVisitor& visit) {
  struct stat st {};
  if (const int err = statusOf(path, st); err != 0) {
    WalkEntry failed;
    failed.path = path;
    failed.name = baseName(path);
    failed.error = osError("lstat", path, err);
    return visit(failed);
  }
  return walkEntry(entryFor(path, st), visit);
}

// Visits one examined entry, then (for a directory) its contents. A directory's list is read
// before its visit, so an unlistable directory reaches the visitor once, with the error.
Status walkEntry(WalkEntry entry, const WalkVisitor& visit) {
  if (!entry.isDir) return visit(entry);
  auto names = listNames(entry.path);
  if (!names) entry.error = names.error().message;
  TRY(visit(entry));
  if (!names) return {};  // the visitor chose to go on without the contents
  for (const std::string& name : *names) {
    TRY(walkPath(cleanFilePath(entry.path + "/" + name), visit));
  }
  return {};
}

}  // namespace

Status walkTree(const std::string& root, const WalkVisitor& visit) { return walkPath(root, visit); }

std::string cleanFilePath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (path.empty()) return ".";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string osError(std::string_view op, std::string_view path, int err) {
  const std::string reason = sys::ErrnoText(err);
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

}  // namespace library
