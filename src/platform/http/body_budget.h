// body_budget: a bound on the request bytes that all the connections of one server hold in
// memory together (unit-private). Without it every connection may hold a body up to the body
// limit, and a few dozen slow uploads hold gigabytes.
//
// Bytes are charged before they are kept, in one of two ways:
// - Vouched (a request whose session token validates): the body's whole declared length at
//   once, before any of it is read, so an admitted upload is never cut short and an
//   "Expect: 100-continue" client is refused before it sends; a chunked body as its buffer
//   grows. Only the whole budget binds them.
// - Anonymous (a request without a valid session, and a large head waiting to be parsed, whose
//   sender is not known yet): only as the bytes arrive, never ahead, and within two shares of
//   the budget besides the whole: the anonymous part, which all such bytes together hold at most,
//   and within it the share of one client address (an IPv4 address, an IPv6 /64). A declared
//   length that nothing follows holds nothing; however many connections and addresses clients
//   without a session use, the rest of the budget stays for logged-in uploads, and one address
//   cannot take the anonymous part from every other. Past the anonymous part, a reserve of the
//   same size takes one body of at most kAnonymousBodyBytes from each address that holds
//   nothing: a crowd filling the part from a few addresses keeps no other address's login out
//   (only one with more addresses than the reserve has bodies could).
// What cannot be charged is refused (the reader answers 503), so the bytes held never pass the
// budget or a share. A Charge gives its bytes back when it goes: it travels with its request to
// the handler and ends with it, or with the connection that was still reading.
// Threads: charges are taken on the event loops and given back on handler threads. The whole is
// one atomic, never locked; the anonymous part and the shares of addresses are kept under one
// mutex, held for a few arithmetic steps and one map look-up. The budget must outlive every
// Charge taken from it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace http::internal {

// The client address a share is kept for: an IPv4 address in its mapped IPv6 form, an IPv6
// address cut to its /64 (one subscriber holds a whole /64, so a share per full IPv6 address
// would bound nothing).
using AddressKey = std::array<std::uint8_t, 16>;
// That of an IPv4 or IPv6 socket address; all zero for any other family.
AddressKey AddressKeyOf(const sockaddr_storage& address);
// That of a connected socket's peer; all zero when it cannot be told.
AddressKey PeerAddressKey(int fd);

class BodyBudget {
 public:
  // What anonymous bytes may hold of the budget: all of them together, and those of one address.
  struct Shares {
    std::size_t anonymous;
    std::size_t perAddress;
  };
  // Only the whole binds: every share is the whole budget.
  explicit BodyBudget(std::size_t bytes) : BodyBudget(bytes, Shares{bytes, bytes}) {}
  BodyBudget(std::size_t bytes, Shares shares);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The server's shares of a budget of `bytes` (limits.h): a part of it for anonymous bytes, and
  // a part of that for one address, never less than one anonymous body.
  static Shares DefaultShares(std::size_t bytes);

  std::size_t Bytes() const { return bytes_; }
  const Shares& AnonymousShares() const { return shares_; }
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }
  std::size_t AnonymousInUse() const;
  std::size_t HeldBy(const AddressKey& address) const;

  // Bytes held against a budget; none against no budget at all (then every growth succeeds).
  class Charge {
   public:
    Charge() = default;
    // Vouched bytes: held against the whole budget only.
    explicit Charge(BodyBudget* budget) : budget_(budget) {}
    // Anonymous bytes of `address`: against the anonymous part and the address's share too.
    Charge(BodyBudget* budget, const AddressKey& address)
        : budget_(budget), address_(address), anonymous_(true) {}
    ~Charge() { Release(); }
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Holds `bytes` in all (never less than now); false, holding what it held, when the budget
    // (or a share) has no room for the difference.
    bool GrowTo(std::size_t bytes);
    // Whether GrowTo(Bytes() + more) would succeed now; takes nothing.
    bool RoomFor(std::size_t more) const;
    // The most this charge could ever hold: the whole budget, or the address's share.
    std::size_t Most() const;
    void Release();
    std::size_t Bytes() const { return bytes_; }
    bool Anonymous() const { return anonymous_; }

   private:
    BodyBudget* budget_ = nullptr;
    AddressKey address_{};
    bool anonymous_ = false;
    std::size_t bytes_ = 0;
  };

 private:
  struct AddressHash {
    std::size_t operator()(const AddressKey& a) const noexcept;
  };

  bool take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  bool takeAnonymous(const AddressKey& address, std::size_t bytes);
  void giveAnonymous(const AddressKey& address, std::size_t bytes);
  bool roomFor(std::size_t bytes) const;
  bool anonymousRoomFor(const AddressKey& address, std::size_t bytes) const;

  const std::size_t bytes_;
  const Shares shares_;
  std::atomic<std::size_t> used_{0};
  // Guards anonymousUsed_ and byAddress_ (an address is listed while it holds bytes).
  mutable std::mutex mu_;
  std::size_t anonymousUsed_ = 0;
  std::unordered_map<AddressKey, std::size_t, AddressHash> byAddress_;
};

}  // namespace http::internal
