/*
 * Decides whether a path names the database, one of its side files, or the data folder and its
 * contents. The constructor resolves the base paths once and records the device and inode of what
 * exists; the queries compare names first and identities second, because names alone miss a hard
 * link. Holds resolves and stats the path itself, while HoldsWalked relies on what its caller has
 * already read and turns to Holds for links and for an empty real path.
 */
#include "library/server_state.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "library/posters.h"

namespace library {
namespace {

namespace fs = std::filesystem;

// The empty suffix stands for the database file itself, so one loop covers it and its side files.
constexpr std::array<const char*, 4> kSuffixes = {"", "-wal", "-shm", "-journal"};

// The real path of `path`; for one that does not exist (a side file not made yet), its folder's
// real path and its own name.
std::string resolved(const std::string& path) {
  if (path.empty()) return "";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return real.get();
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return "";
  const fs::path parent = absolute.parent_path();
  std::unique_ptr<char, decltype(&std::free)> dir(::realpath(parent.c_str(), nullptr), &std::free);
  // With "/srv/link/a.db-wal" missing and "/srv/link" leading to "/data", this gives
  // "/data/a.db-wal".
  return ((dir ? fs::path(dir.get()) : parent) / absolute.filename()).lexically_normal().string();
}

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool within(const std::string& path, const std::string& folder) {
  // The slash test keeps a sibling out: "/srv/data2/x" starts with "/srv/data" but is not inside
  // it.
  return !folder.empty() && path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

ServerState::ServerState(const std::string& dbPath) {
  // Leaves db_ empty, which makes both queries answer false.
  if (dbPath.empty() || dbPath == ":memory:" || dbPath.starts_with("file:")) return;
  db_ = resolved(dbPath);
  data_ = resolved(DataDirBeside(db_).string());
  for (const char* suffix : kSuffixes) identities_.push_back({db_ + suffix});
  identities_.push_back({data_});
  for (Identity& id : identities_) {
    struct stat st {};
    if (::stat(id.path.c_str(), &st) != 0) continue;
    id.known = true;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
  }
}

bool ServerState::holdsByName(const std::string& real) const {
  for (const char* suffix : kSuffixes) {
    if (real == db_ + suffix) return true;
  }
  return real == data_ || within(real, data_);
}

bool ServerState::Holds(const std::string& path) const {
  if (db_.empty()) return false;
  const std::string real = resolved(path);
  if (real.empty()) return false;
  if (holdsByName(real)) return true;
  // Another name for one of them: a hard link, or the same folder mounted elsewhere.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  for (const char* suffix : kSuffixes) {
    if (sameFile(st, db_ + suffix)) return true;
  }
  return S_ISDIR(st.st_mode) && sameFile(st, data_);
}

bool ServerState::HoldsWalked(const std::string& path, const std::string& real, bool isLink,
                              std::uint64_t device, std::uint64_t inode) const {
  if (db_.empty()) return false;
  if (isLink || real.empty()) return Holds(path);
  if (holdsByName(real)) return true;
  struct stat own {};
  // Only the two fields that sameFile compares are filled in.
  own.st_dev = static_cast<dev_t>(device);
  own.st_ino = static_cast<ino_t>(inode);
  for (const Identity& id : identities_) {
    // An entry without a recorded identity may have been created since, so its path is looked up
    // now.
    if (id.known ? id.device == device && id.inode == inode : sameFile(own, id.path)) return true;
  }
  return false;
}

}  // namespace library
