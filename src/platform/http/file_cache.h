// file_cache: the small files of one file server, kept in memory with their answers made ready
// (unit-private). An entry is found by the file's cleaned name below the root, and it is good
// only while that name still leads to the very file it was read from, unchanged: the same
// device, inode, size, modification and change times to the nanosecond, told by one stat(2) of
// the name per request. So a file replaced (by another inode, whatever its size and times),
// grown, edited or touched is read afresh at the next request.
// A file is kept only once its change time is `settle` old: file times come from a coarse
// clock, so an edit in the same tick as the read could leave them as they were; a write,
// rename or new link after that gives the file a new change time.
// Memory: the file and its copy at most `fileBytes` each, `totalBytes` in all; when an entry
// does not fit, the oldest entries go first.
// Threads: any. mu_ guards the table, its order and its size, and is never held across a system
// call. An entry never changes once made: a request keeps the one it found while another
// request replaces it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace http::internal {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

// A precompressed copy beside a kept file ("name.br", "name.gz").
struct KeptCopy {
  std::optional<FileIdentity> identity;  // what stood at its name when read (nullopt: nothing)
  std::optional<PreparedAnswer> answer;  // its answer, when it stands in for the file
};

struct CachedFile {
  FileIdentity file;
  // Whether copies are looked for beside this file, and what was found, one per coding the file
  // server looks for, in its order.
  bool copyLookedFor = false;
  std::vector<KeptCopy> copies;
  // The file itself; none for a file that leaves faster from the disk (sendfile(2)).
  std::optional<PreparedAnswer> plain;
  // The file gzipped here from the very bytes of `plain`, where no copies are looked for.
  std::optional<PreparedAnswer> gzipped;
  // Memory the entry holds, roughly.
  std::size_t Bytes() const;
};

class FileCache {
 public:
  struct Limits {
    std::size_t fileBytes = 0;
    std::size_t totalBytes = 0;
    std::chrono::nanoseconds settle{0};
  };
  explicit FileCache(Limits limits) : limits_(limits) {}

  // The entry kept for `name`, or nullptr; it still has to be checked against the file.
  std::shared_ptr<const CachedFile> Find(std::string_view name) const;
  // Whether a file of that size and change time may be kept now.
  bool Keeps(const struct stat& st) const;
  // Keeps `entry` for `name` in place of any older one, if it fits at all; false when it does not.
  bool Put(std::string name, std::shared_ptr<const CachedFile> entry);
  void Drop(std::string_view name);
  std::size_t Bytes() const;

 private:
  struct Slot {
    std::shared_ptr<const CachedFile> entry;
    std::size_t bytes = 0;
    std::list<std::string>::iterator order;
  };
  void eraseLocked(std::map<std::string, Slot, std::less<>>::iterator it);

  const Limits limits_;
  mutable std::mutex mu_;  // guards slots_, order_, bytes_
  std::map<std::string, Slot, std::less<>> slots_;
  std::list<std::string> order_;  // names, the oldest entry first
  std::size_t bytes_ = 0;
};

}  // namespace http::internal
