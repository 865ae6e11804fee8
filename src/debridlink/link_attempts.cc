/*
 * Keeps a mutex-guarded map from user code to linking attempt, and turns the errors that end
 * attempts into sentences for the page. Begin first makes room through forgetOld, then writes a
 * pending entry; Finish later settles that entry from the task's outcome, using
 * DescribeLinkFailure for errors. Find hands back a copy and works out expiry from the caller's
 * clock, so an overdue attempt reads as expired without the map being changed. Begin must come
 * before Finish for the same code, because Finish drops outcomes for codes it doesn't know.
 */
#include "debridlink/link_attempts.h"

#include <utility>

namespace debridlink {
namespace {

// During this extra time a late question still gets "expired" as its answer; after removal Find
// returns nullopt.
constexpr std::int64_t kKeepAfterExpirySeconds = 3600;
constexpr std::size_t kServiceTextShown = 160;
// Shared by DescribeLinkFailure and Find, so the page reads the same sentence whether the task or
// the clock noticed the expiry first.
constexpr std::string_view kExpired = "Le code a expiré avant d’être confirmé sur Debrid-Link.";

bool mentions(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

}  // namespace

// Sorts errors by searching their message, so the order of the tests matters. For example, "device
// auth failed: {"error":"access_denied"}" matches two of them, and the refusal test must run
// before the general one to give its own sentence.
LinkFailure DescribeLinkFailure(const Error& error) {
  const std::string& m = error.message;
  if (mentions(m, "device code expired") || mentions(m, "expired_token")) {
    return {LinkState::Expired, std::string(kExpired)};
  }
  if (mentions(m, "access_denied")) {
    return {LinkState::Failed, "La liaison a été refusée sur Debrid-Link."};
  }
  if (error.code == ErrorCode::Upstream && mentions(m, "device auth failed")) {
    return {LinkState::Failed,
            "Debrid-Link a refusé la liaison : " + m.substr(0, kServiceTextShown)};
  }
  if (error.code == ErrorCode::Upstream) {
    return {LinkState::Failed, "Debrid-Link n’a pas pu être joint pendant la liaison."};
  }
  return {LinkState::Failed, "Le compte n’a pas pu être enregistré."};
}

void LinkAttempts::Begin(const std::string& userCode, std::string owner, timefmt::Time expires,
                         timefmt::Time now) {
  std::lock_guard lock(mu_);
  // Runs before the insertion and leaves at most kKeep - 1 entries, so the new one brings the map
  // to 256 at most.
  forgetOld(now);
  // A user code seen before reuses its entry; the attempt, start time and sequence are all
  // overwritten below.
  Entry& entry = attempts_[userCode];
  entry.attempt = LinkAttempt{LinkState::Pending, std::move(owner), expires, ""};
  entry.started = now;
  entry.sequence = next_++;
}

void LinkAttempts::Finish(const std::string& userCode, const Status& outcome) {
  std::lock_guard lock(mu_);
  const auto found = attempts_.find(userCode);
  if (found == attempts_.end()) return;  // forgotten meanwhile
  LinkAttempt& attempt = found->second.attempt;
  if (outcome) {
    attempt.state = LinkState::Linked;
    return;
  }
  LinkFailure failure = DescribeLinkFailure(outcome.error());
  attempt.state = failure.state;
  attempt.reason = std::move(failure.reason);
}

std::optional<LinkAttempt> LinkAttempts::Find(std::string_view userCode, std::string_view owner,
                                              timefmt::Time now) const {
  std::lock_guard lock(mu_);
  const auto found = attempts_.find(userCode);
  // Another person's attempt gets the same answer as an unknown code, so the caller can't tell
  // that the code exists.
  if (found == attempts_.end() || found->second.attempt.owner != owner) return std::nullopt;
  // Changes below touch this copy. The stored state stays Pending, so an outcome that Finish
  // records after the expiry still counts.
  LinkAttempt attempt = found->second.attempt;
  if (attempt.state == LinkState::Pending && !attempt.expires.IsZero() &&
      now.After(attempt.expires)) {
    attempt.state = LinkState::Expired;
    attempt.reason = std::string(kExpired);
  }
  return attempt;
}

// The caller must already hold mu_: this method doesn't lock, and std::mutex can't be locked twice
// by one thread.
void LinkAttempts::forgetOld(timefmt::Time now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    const Entry& e = it->second;
    // A code expiring at 12:15 is kept until 13:15; one without a limit, started at 12:00, until
    // 13:00.
    const timefmt::Time base = e.attempt.expires.IsZero() ? e.started : e.attempt.expires;
    if (now.After(base.AddSeconds(kKeepAfterExpirySeconds))) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
  // The map is sorted by user code, not by age, so the oldest entry is found by scanning for the
  // lowest sequence.
  while (attempts_.size() >= kKeep) {
    auto oldest = attempts_.begin();
    for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
      if (it->second.sequence < oldest->second.sequence) oldest = it;
    }
    attempts_.erase(oldest);
  }
}

}  // namespace debridlink
