// walk: the folder walk of the scan. Visits the root first, then each directory's entries depth
// first in ascending byte order of their names. Every entry is examined by its own status and
// symbolic links are never followed, so a link (to a folder or not) is an entry that is not a
// directory. Paths below the root are joined with "/" and put in clean form; the root's path is
// passed as given. Private to the library unit.
// Errors: an entry whose status cannot be read (a path holding a NUL byte cannot: "invalid
// argument"), or a directory whose entries cannot be listed, reaches the visitor once with the
// error's message ("lstat upload/x: no such file or directory"); whatever the visitor returns as an
// error ends the walk and is the walk's result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace library {

struct WalkEntry {
  std::string path;  // root as given, else the clean join of parent and name
  std::string name;  // the last element of path
  bool isDir = false;
  std::int64_t size = 0;     // bytes, for a regular file
  bool isLink = false;       // a symbolic link (never followed)
  std::uint64_t device = 0;  // the entry's own identity, as lstat gives it
  std::uint64_t inode = 0;
  std::optional<std::string> error;  // set when the status or the listing failed
};

using WalkVisitor = std::function<Status(const WalkEntry&)>;

Status walkTree(const std::string& root, const WalkVisitor& visit);

// "a//b/./c/../d/" -> "a/b/d"; "" -> "."; the lexical clean form of a file path.
std::string cleanFilePath(std::string_view path);
// The last element of a path, trailing "/" ignored: "upload/Film/" -> "Film", "/" -> "/".
std::string baseName(std::string_view path);
// "op path: reason", the reason being the system's message for errno `err` in lower case.
std::string osError(std::string_view op, std::string_view path, int err);

}  // namespace library
