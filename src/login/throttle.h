// throttle: failed logins counted in memory, so that passwords cannot be guessed at the speed of
// the server, and so that nobody can lock an owner out of their account from elsewhere.
//
// Failures count under three keys, each with its rule: an e-mail from one client address (the
// pair; kPairFailures), a client address whatever the e-mail (kAddressFailures), and an e-mail
// from every address together (kEmailFailures within kEmailWindow, a slow bound on a guesser who
// owns many addresses). A key counts its failures until it has been quiet for its window: no
// failure and no lock for that long. Once it has its rule's number of them, it is locked:
// RetryAfter gives the seconds left and the login is refused without a password check. The
// first lock lasts kFirstLock; each failure after a lock locks again for twice as long as the
// last, at most kLongestLock, so a guesser is left one guess per lock.
// A locked pair or address refuses; a locked e-mail refuses only addresses that have failed
// themselves (any e-mail) within their window, so the right password from an address that has
// not failed is always checked: five wrong passwords from one address lock only that address
// out of that account. A success clears its pair's count; the address and the e-mail keep
// theirs (the right password for one account says nothing about the other guesses made).
//
// Memory: keys are SHA-256 digests of the texts (a client chooses their length), at most
// `maxKeys` per kind; a full table first drops forgotten keys, then the one idle the longest.
// Threads: call from any thread. mu_ guards the three tables; it is never held across a
// password check. Attempts that arrive together may each pass before the first of them failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/tasks/clock.h"

namespace login {

class Throttle {
 public:
  // Failures are counted on the monotonic clock: a step of the wall clock moves no lock.
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kPairFailures = 5;
  static constexpr std::size_t kAddressFailures = 20;
  static constexpr std::size_t kEmailFailures = 50;
  static constexpr std::chrono::seconds kWindow{15 * 60};
  static constexpr std::chrono::seconds kEmailWindow{60 * 60};
  static constexpr std::chrono::seconds kFirstLock{30};
  static constexpr std::chrono::seconds kLongestLock{15 * 60};
  static constexpr std::size_t kMaxKeys = 10000;

  // The clock must outlive the throttle.
  explicit Throttle(const tasks::Clock& clock = tasks::SystemClock(),
                    std::size_t maxKeys = kMaxKeys);

  // Whole seconds until this e-mail may be tried again from this address; 0 when it may now.
  std::int64_t RetryAfter(std::string_view email, std::string_view address);
  void Failed(std::string_view email, std::string_view address);
  void Succeeded(std::string_view email, std::string_view address);

 private:
  struct Entry {
    std::size_t failures = 0;  // since the key was last quiet for a whole window
    Instant lastFailure{};
    Instant lockedUntil{};
    std::chrono::steady_clock::duration nextLock = kFirstLock;
  };
  using Table = std::unordered_map<std::string, Entry>;  // key: SHA-256 of the text
  struct Rule {
    std::size_t failures;
    std::chrono::steady_clock::duration window;
  };

  void fail(Table& table, const std::string& key, Rule rule, Instant now);
  Entry& entry(Table& table, const std::string& key, Rule rule, Instant now);
  static std::int64_t lockLeft(const Table& table, const std::string& key, Instant now);
  static bool quiet(const Entry& e, Rule rule, Instant now);

  const tasks::Clock* clock_;
  std::size_t maxKeys_;
  std::mutex mu_;  // guards pairs_, addresses_ and emails_
  Table pairs_;
  Table addresses_;
  Table emails_;
};

}  // namespace login
