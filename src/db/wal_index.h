// wal_index (inside db): the change counter of a database file's write-ahead-log index, read
// from the shared-memory file ("<db>-shm") that every connection to the file, of any process,
// maps and updates. The index header (the engine's documented WAL format) holds a counter that
// the writer increments with every commit before it releases its lock, so a read that starts
// after the counter was taken sees every commit counted by then, whichever process made it.
// Reading it is one load from memory: no lock, no system call, nothing that could wait.
// Threads: any number of threads may read one WalIndex at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace db::detail {

class WalIndex {
 public:
  // The index of the file at `dbPath`, which must be open in write-ahead-log mode on a
  // connection of this process (so that the index exists and stays); nullopt when it cannot be
  // mapped.
  static std::optional<WalIndex> Map(const std::string& dbPath);

  // Commits counted in the index; changes at each commit of any connection.
  std::uint32_t Changes() const;

 private:
  struct Mapping;
  explicit WalIndex(std::shared_ptr<const Mapping> mapping) : mapping_(std::move(mapping)) {}
  std::shared_ptr<const Mapping> mapping_;
};

}  // namespace db::detail
