#include "db/wal_index.h"

#include <sqlite3.h>

namespace db::detail {
namespace {

// The index header is written twice, the second copy first; a reader trusts the first copy
// only once both agree, so the first copy's counter changes last. Its words: iVersion, unused,
// iChange, ….
constexpr std::size_t kChangeWord = 2;
constexpr int kRegionBytes = 32768;  // the size of every region of the index

}  // namespace

std::optional<WalIndex> WalIndex::Of(sqlite3* conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  void volatile* region = nullptr;
  // Region 0 as already mapped: never extended here, so the call only looks it up.
  if (file->pMethods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK ||
      region == nullptr) {
    return std::nullopt;
  }
  return WalIndex(const_cast<const std::uint32_t*>(static_cast<volatile std::uint32_t*>(region)));
}

std::uint32_t WalIndex::Changes() const {
  // Another process writes it: a plain load could be kept in a register or torn.
  return __atomic_load_n(header_ + kChangeWord, __ATOMIC_ACQUIRE);
}

}  // namespace db::detail
