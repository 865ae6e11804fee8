// throttle: failed logins counted per e-mail and per client address, in memory, so that
// passwords cannot be guessed at the speed of the server.
//
// A key (an e-mail, or a client address) counts its failed logins until it has been quiet for
// kWindow: no failure and no lock for that long. Once it has kEmailFailures (e-mail) or
// kAddressFailures (address) of them, it is locked: RetryAfter gives the seconds left and the
// login is refused without a password check. The first lock lasts kFirstLock; each failure
// after a lock locks again for twice as long as the last, at most kLongestLock, so a guesser
// is left one guess per lock. A success clears its e-mail's count; the address keeps its count
// (the right password for one account says nothing about the other guesses made from there).
//
// Memory: keys are SHA-256 digests of the texts (a client chooses their length), at most
// `maxKeys` per kind; a full table first drops forgotten keys, then the one idle the longest.
// Threads: call from any thread. mu_ guards both tables; it is never held across a password
// check. Attempts that arrive together may each pass before the first of them has failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace login {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kEmailFailures = 5;
  static constexpr std::size_t kAddressFailures = 20;
  static constexpr std::chrono::seconds kWindow{15 * 60};
  static constexpr std::chrono::seconds kFirstLock{30};
  static constexpr std::chrono::seconds kLongestLock{15 * 60};
  static constexpr std::size_t kMaxKeys = 10000;

  explicit Throttle(Now now = Clock::now, std::size_t maxKeys = kMaxKeys);

  // Whole seconds until this e-mail and this address may try again; 0 when they may now.
  std::int64_t RetryAfter(std::string_view email, std::string_view address);
  void Failed(std::string_view email, std::string_view address);
  void Succeeded(std::string_view email);

 private:
  struct Entry {
    std::size_t failures = 0;  // since the key was last quiet for a whole window
    Clock::time_point lastFailure{};
    Clock::time_point lockedUntil{};
    Clock::duration nextLock = kFirstLock;
  };
  using Table = std::unordered_map<std::string, Entry>;  // key: SHA-256 of the text

  void fail(Table& table, const std::string& key, std::size_t limit, Clock::time_point now);
  Entry& entry(Table& table, const std::string& key, Clock::time_point now);
  static bool quiet(const Entry& e, Clock::time_point now);

  Now now_;
  std::size_t maxKeys_;
  std::mutex mu_;  // guards emails_ and addresses_
  Table emails_;
  Table addresses_;
};

}  // namespace login
