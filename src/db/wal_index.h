// wal_index (inside db): the change counter of a database file's write-ahead-log index, the
// shared memory ("<db>-shm") that every connection to the file, of any process, maps and
// updates. The index header (the engine's documented WAL format) holds a counter that a writer
// increments with every commit before it releases its lock, so a read that starts after the
// counter was taken sees every commit counted by then, whichever process made it. Reading it
// is one load from memory: no lock, no system call, nothing that could wait.
// The memory is the engine's own mapping, asked of its file layer through one connection: a
// descriptor of ours on the file, once closed, would drop the process's locks on it.
// Threads: any number of threads may read one WalIndex at once. It is valid while a connection
// of the process to the file stays open (the pool keeps at least one open for its life).
#pragma once

#include <cstdint>
#include <optional>

struct sqlite3;

namespace db::detail {

class WalIndex {
 public:
  // The index of the main file of `conn`, which must be in write-ahead-log mode and have read
  // from it (the first read makes the index); nullopt when its file layer has no shared memory.
  static std::optional<WalIndex> Of(sqlite3* conn);

  // Commits counted in the index; changes at each commit of any connection.
  std::uint32_t Changes() const;

 private:
  explicit WalIndex(const std::uint32_t* header) : header_(header) {}
  const std::uint32_t* header_;  // the index's first header copy, mapped by the engine
};

}  // namespace db::detail
