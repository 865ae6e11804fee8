#include "login/throttle.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

namespace login {
namespace {

std::string digest(std::string_view text) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::int64_t secondsLeft(Throttle::Clock::time_point until, Throttle::Clock::time_point now) {
  if (until <= now) return 0;
  // Rounded up: a client that waits what it is told is not refused again.
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

}  // namespace

Throttle::Throttle(Now now, std::size_t maxKeys) : now_(std::move(now)), maxKeys_(maxKeys) {}

std::int64_t Throttle::RetryAfter(std::string_view email, std::string_view address) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  std::int64_t wait = 0;
  for (auto [table, text] : {std::pair{&emails_, email}, std::pair{&addresses_, address}}) {
    const auto found = table->find(digest(text));
    if (found != table->end()) wait = std::max(wait, secondsLeft(found->second.lockedUntil, now));
  }
  return wait;
}

void Throttle::Failed(std::string_view email, std::string_view address) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  fail(emails_, digest(email), kEmailFailures, now);
  fail(addresses_, digest(address), kAddressFailures, now);
}

void Throttle::Succeeded(std::string_view email) {
  std::lock_guard lock(mu_);
  emails_.erase(digest(email));
}

void Throttle::fail(Table& table, const std::string& key, std::size_t limit,
                    Clock::time_point now) {
  Entry& e = entry(table, key, now);
  if (quiet(e, now)) e = Entry{};  // a key quiet for a whole window starts over
  ++e.failures;
  e.lastFailure = now;
  if (e.failures < limit) return;
  e.lockedUntil = now + e.nextLock;
  e.nextLock = std::min<Clock::duration>(2 * e.nextLock, kLongestLock);
}

// No failure and no lock for a whole window. The window runs from the end of the last lock, so
// waiting out a lock does not wipe the slate.
bool Throttle::quiet(const Entry& e, Clock::time_point now) {
  return now - std::max(e.lastFailure, e.lockedUntil) >= kWindow;
}

Throttle::Entry& Throttle::entry(Table& table, const std::string& key, Clock::time_point now) {
  if (const auto found = table.find(key); found != table.end()) return found->second;
  if (table.size() >= maxKeys_) {
    std::erase_if(table, [&](const auto& item) { return quiet(item.second, now); });
  }
  if (table.size() >= maxKeys_ && !table.empty()) {
    const auto idlest = std::min_element(
        table.begin(), table.end(),
        [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; });
    table.erase(idlest);
  }
  return table[key];
}

}  // namespace login
