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

std::int64_t secondsLeft(Throttle::Instant until, Throttle::Instant now) {
  if (until <= now) return 0;
  // Rounded up: a client that waits what it is told is not refused again.
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

}  // namespace

namespace {

// The pair's text: the e-mail and the address, with a separator neither can hold.
std::string pairText(std::string_view email, std::string_view address) {
  std::string text(email);
  text += '\0';
  text += address;
  return text;
}

}  // namespace

Throttle::Throttle(const tasks::Clock& clock, std::size_t maxKeys)
    : clock_(&clock), maxKeys_(maxKeys) {}

std::int64_t Throttle::lockLeft(const Table& table, const std::string& key, Instant now) {
  const auto found = table.find(key);
  return found == table.end() ? 0 : secondsLeft(found->second.lockedUntil, now);
}

std::int64_t Throttle::RetryAfter(std::string_view email, std::string_view address) {
  const Instant now = clock_->Steady();
  const std::string addressKey = digest(address);
  std::lock_guard lock(mu_);
  std::int64_t wait = std::max(lockLeft(pairs_, digest(pairText(email, address)), now),
                               lockLeft(addresses_, addressKey, now));
  const auto failedHere = addresses_.find(addressKey);
  const bool addressHasFailed = failedHere != addresses_.end() &&
                                !quiet(failedHere->second, {kAddressFailures, kWindow}, now);
  if (addressHasFailed) wait = std::max(wait, lockLeft(emails_, digest(email), now));
  return wait;
}

void Throttle::Failed(std::string_view email, std::string_view address) {
  const Instant now = clock_->Steady();
  std::lock_guard lock(mu_);
  fail(pairs_, digest(pairText(email, address)), {kPairFailures, kWindow}, now);
  fail(addresses_, digest(address), {kAddressFailures, kWindow}, now);
  fail(emails_, digest(email), {kEmailFailures, kEmailWindow}, now);
}

void Throttle::Succeeded(std::string_view email, std::string_view address) {
  std::lock_guard lock(mu_);
  pairs_.erase(digest(pairText(email, address)));
}

void Throttle::fail(Table& table, const std::string& key, Rule rule, Instant now) {
  Entry& e = entry(table, key, rule, now);
  if (quiet(e, rule, now)) e = Entry{};  // a key quiet for a whole window starts over
  ++e.failures;
  e.lastFailure = now;
  if (e.failures < rule.failures) return;
  e.lockedUntil = now + e.nextLock;
  e.nextLock = std::min<std::chrono::steady_clock::duration>(2 * e.nextLock, kLongestLock);
}

// No failure and no lock for a whole window. The window runs from the end of the last lock, so
// waiting out a lock does not wipe the slate.
bool Throttle::quiet(const Entry& e, Rule rule, Instant now) {
  return now - std::max(e.lastFailure, e.lockedUntil) >= rule.window;
}

Throttle::Entry& Throttle::entry(Table& table, const std::string& key, Rule rule, Instant now) {
  if (const auto found = table.find(key); found != table.end()) return found->second;
  if (table.size() >= maxKeys_) {
    std::erase_if(table, [&](const auto& item) { return quiet(item.second, rule, now); });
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
