// server_state: the files that are the server's own state and never a film: the database file,
// its side files ("-wal", "-shm", "-journal") and the data folder beside it (varnetto_data/, the
// posters). A save path may hold them (".", or the folder the server runs in): a scan skips
// them and the film route never serves them, so the tokens and password hashes in the database
// never leave as a "film". Nothing here opens them: a second descriptor of the database file in
// the server's process, once closed, would drop the engine's locks on it (see ARCHITECTURE.md).
// A path is judged by its real path (links resolved) and, for what exists, by its identity
// (device and inode), so a hard link or a bind mount of a state file is caught too.
// Threads: immutable once made; Holds may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace library {

class ServerState {
 public:
  // The state of the database at `dbPath` (relative to the working directory, or absolute).
  explicit ServerState(const std::string& dbPath);

  // Whether `path` is one of the state files, the data folder, or inside the data folder.
  bool Holds(const std::string& path) const;
  // Holds for an entry that a walk met, which knows its real path already (the walk descends
  // into real folders only: the root's real path and the path below it) and its identity (its
  // own status, read by the walk): no system call for the entry itself. A link is judged by
  // Holds. The state files are known by the identities they had when this ServerState was made;
  // one missing then is looked at again.
  bool HoldsWalked(const std::string& path, const std::string& real, bool isLink,
                   std::uint64_t device, std::uint64_t inode) const;

 private:
  struct Identity {
    std::string path;
    bool known = false;  // it existed when this ServerState was made
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  bool holdsByName(const std::string& real) const;

  std::string db_;    // real path of the database file ("" for a database in memory)
  std::string data_;  // real path of the data folder, or the lexical one while it does not exist
  std::vector<Identity> identities_;  // the state files and the data folder
};

}  // namespace library
