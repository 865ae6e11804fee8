// FileCache: a bounded table of small files kept in memory, oldest out first.
#include "platform/http/file_cache.h"

#include <ctime>
#include <iterator>
#include <utility>

namespace http::internal {
namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Dereferences `body` unconditionally, so an answer passed here must have one.
std::size_t answerBytes(const PreparedAnswer& a) {
  std::size_t n = a.body->size() + a.fieldLines.size();
  for (const auto& [name, value] : a.fields) n += name.size() + value.size();
  return n;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::size_t CachedFile::Bytes() const {
  constexpr std::size_t kOverhead = 512;  // the entry, its table slot and the strings' blocks
  std::size_t bytes =
      kOverhead + (plain ? answerBytes(*plain) : 0) + (gzipped ? answerBytes(*gzipped) : 0);
  // A copy that was only identified, without an answer, adds nothing here.
  for (const KeptCopy& copy : copies) bytes += copy.answer ? answerBytes(*copy.answer) : 0;
  return bytes;
}

std::shared_ptr<const CachedFile> FileCache::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = slots_.find(name);
  // The shared_ptr is copied while the lock is held, so the caller co-owns the entry even if it is
  // evicted right after.
  return it == slots_.end() ? nullptr : it->second.entry;
}

bool FileCache::Keeps(const struct stat& st) const {
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limits_.fileBytes) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With a settle of 10 s, a file changed 1 s ago is refused; a change time ahead of the clock
  // gives a negative age and is refused too.
  return nanoseconds(now) - nanoseconds(st.st_ctim) >= limits_.settle.count();
}

bool FileCache::Put(std::string name, std::shared_ptr<const CachedFile> entry) {
  const std::size_t bytes = name.size() + entry->Bytes();
  std::lock_guard lock(mu_);
  // The old entry goes before the size check, so a replacement too large to keep still leaves
  // nothing stale under the name.
  if (const auto it = slots_.find(name); it != slots_.end()) eraseLocked(it);
  // Also guarantees that the eviction loop ends: an emptied table has room for anything that
  // passes here.
  if (bytes > limits_.totalBytes) return false;
  while (bytes_ + bytes > limits_.totalBytes) eraseLocked(slots_.find(order_.front()));
  order_.push_back(name);
  const auto last = std::prev(order_.end());
  // `order_` already holds its own copy of the name, so this one can be moved.
  slots_.emplace(std::move(name), Slot{std::move(entry), bytes, last});
  bytes_ += bytes;
  return true;
}

void FileCache::Drop(std::string_view name) {
  std::lock_guard lock(mu_);
  if (const auto it = slots_.find(name); it != slots_.end()) eraseLocked(it);
}

std::size_t FileCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void FileCache::eraseLocked(std::map<std::string, Slot, std::less<>>::iterator it) {
  bytes_ -= it->second.bytes;
  // Must precede the erase from `slots_`, which destroys the slot holding this list position.
  order_.erase(it->second.order);
  slots_.erase(it);
}

}  // namespace http::internal
