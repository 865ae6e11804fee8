#include "db/wal_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/sys.h"

namespace db::detail {
namespace {

// The index header is written twice, the second copy first; a reader trusts the first copy
// only once both agree, so the first copy's counter changes last. Its fields: iVersion (4
// bytes), unused (4), iChange (4), …, 48 bytes per copy.
constexpr std::size_t kChangeOffset = 8;
constexpr std::size_t kHeaderBytes = 2 * 48;

}  // namespace

struct WalIndex::Mapping {
  const void* base = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (base != nullptr) ::munmap(const_cast<void*>(base), size);
  }
};

std::optional<WalIndex> WalIndex::Map(const std::string& dbPath) {
  const std::string shm = dbPath + "-shm";
  const sys::Fd fd(::open(shm.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) < kHeaderBytes) {
    return std::nullopt;
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = kHeaderBytes;
  void* base = ::mmap(nullptr, mapping->size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return std::nullopt;
  mapping->base = base;  // the mapping outlives the descriptor, closed here
  return WalIndex(std::move(mapping));
}

std::uint32_t WalIndex::Changes() const {
  const auto* counter = reinterpret_cast<const std::uint32_t*>(
      static_cast<const unsigned char*>(mapping_->base) + kChangeOffset);
  // Another process writes it: a plain load could be kept in a register or torn.
  return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
}

}  // namespace db::detail
