/*
 * Counts the request bytes held in memory and decides whether more may be held. A Charge asks only
 * for what it lacks: a vouched one goes straight to the atomic total, an anonymous one first
 * passes the checks of its address and of the anonymous part under mu_, then the same total. Each
 * Charge gives back what it took, on release or destruction. The unsigned subtractions rely on no
 * count ever passing its limit.
 */
#include "platform/http/body_budget.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/http/limits.h"

namespace http::internal {

AddressKey AddressKeyOf(const sockaddr_storage& address) {
  AddressKey key{};
  if (address.ss_family == AF_INET) {
    key[10] = key[11] = 0xff;
    std::memcpy(&key[12], &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
    return key;
  }
  if (address.ss_family != AF_INET6) return key;
  const auto& a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  std::memcpy(key.data(), &a, 16);
  // An IPv4 client of a dual-stack socket is that IPv4 address; any other keeps its /64.
  if (!IN6_IS_ADDR_V4MAPPED(&a)) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

AddressKey PeerAddressKey(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AddressKey{};
  return AddressKeyOf(ss);
}

// std::array has no std::hash, so the key's 16 bytes are hashed as a string view; the explicit
// length makes zero bytes count.
std::size_t BodyBudget::AddressHash::operator()(const AddressKey& a) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
}

// Clamps the shares so that perAddress <= anonymous <= bytes, whatever the caller passes.
BodyBudget::BodyBudget(std::size_t bytes, Shares shares)
    : bytes_(bytes),
      shares_{std::min(shares.anonymous, bytes),
              std::min({shares.perAddress, shares.anonymous, bytes})} {}

// 256 MB gives 32 MB to anonymous bytes and 2 MB to one address. 1 MB gives 128 KB, whose
// sixteenth, 8 KB, is raised to one body of 64 KB. The outer min keeps that raise within the
// anonymous part.
BodyBudget::Shares BodyBudget::DefaultShares(std::size_t bytes) {
  const std::size_t anonymous = bytes / kAnonymousShareDivisor;
  return {anonymous,
          std::min(anonymous, std::max(anonymous / kAddressShareDivisor, kAnonymousBodyBytes))};
}

std::size_t BodyBudget::AnonymousInUse() const {
  std::lock_guard lock(mu_);
  return anonymousUsed_;
}

std::size_t BodyBudget::HeldBy(const AddressKey& address) const {
  std::lock_guard lock(mu_);
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second;
}

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compared by subtraction because used + bytes could overflow. A failed exchange reloads used,
    // so the check runs again on the current total.
    if (bytes > bytes_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::roomFor(std::size_t bytes) const { return bytes <= bytes_ - InUse(); }

// Under mu_.
bool BodyBudget::anonymousRoomFor(const AddressKey& address, std::size_t bytes) const {
  const auto it = byAddress_.find(address);
  const std::size_t held = it == byAddress_.end() ? 0 : it->second;
  if (bytes > shares_.perAddress - held) return false;
  // The reserve can carry anonymousUsed_ past the part, so the first test guards the subtraction:
  // with a part of 400 and 550 in use, it would wrap to a huge number.
  if (anonymousUsed_ <= shares_.anonymous && bytes <= shares_.anonymous - anonymousUsed_) {
    return true;
  }
  // The reserve: an address that holds nothing may bring one login-sized body past the
  // anonymous part, so that a crowd of other addresses filling the part keeps nobody else's
  // login out. Once it holds that body it waits for the part like everyone else.
  return held == 0 && bytes <= kAnonymousBodyBytes &&
         bytes <= 2 * shares_.anonymous - anonymousUsed_;
}

// The shares first, then the whole; a refusal of the whole takes nothing from the shares.
bool BodyBudget::takeAnonymous(const AddressKey& address, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!anonymousRoomFor(address, bytes) || !take(bytes)) return false;
  anonymousUsed_ += bytes;
  byAddress_[address] += bytes;
  return true;
}

void BodyBudget::giveAnonymous(const AddressKey& address, std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    anonymousUsed_ -= bytes;
    const auto it = byAddress_.find(address);
    // The entry exists because a Charge gives back only what it took for this address. Erasing it
    // at zero keeps the map from growing with every client seen.
    if ((it->second -= bytes) == 0) byAddress_.erase(it);
  }
  // The total needs no mutex. Lowered last, it is briefly too high, which can refuse a body but
  // never admit one too many.
  give(bytes);
}

BodyBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      address_(other.address_),
      anonymous_(other.anonymous_),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Charge& BodyBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten: the old bytes go back to the old budget and
    // address.
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = other.address_;
    anonymous_ = other.anonymous_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Charge::GrowTo(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (budget_ != nullptr) {
    const std::size_t more = bytes - bytes_;
    if (!(anonymous_ ? budget_->takeAnonymous(address_, more) : budget_->take(more))) return false;
  }
  bytes_ = bytes;
  return true;
}

// The answer is a snapshot: another thread may take the room first, so GrowTo's own result still
// has to be checked.
bool BodyBudget::Charge::RoomFor(std::size_t more) const {
  if (budget_ == nullptr) return true;
  if (!anonymous_) return budget_->roomFor(more);
  std::lock_guard lock(budget_->mu_);
  return budget_->anonymousRoomFor(address_, more) && budget_->roomFor(more);
}

std::size_t BodyBudget::Charge::Most() const {
  if (budget_ == nullptr) return static_cast<std::size_t>(-1);
  return anonymous_ ? budget_->shares_.perAddress : budget_->bytes_;
}

void BodyBudget::Charge::Release() {
  if (budget_ != nullptr && bytes_ > 0) {
    if (anonymous_) {
      budget_->giveAnonymous(address_, bytes_);
    } else {
      budget_->give(bytes_);
    }
  }
  // The budget stays attached, so a released charge can grow again and a second Release gives
  // nothing back.
  bytes_ = 0;
}

}  // namespace http::internal
