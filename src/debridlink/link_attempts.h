// link_attempts: what became of each account-linking attempt, for the page that started it.
// An attempt is known by the user code the service gave it; the page shows that code and asks
// about it until the account is stored, the service refuses, or the code expires. Begin records
// a pending attempt with the code's expiry; Finish records its outcome (from the linking task);
// Find answers the page. Only the person who started an attempt hears about it.
// Outcomes are kept for an hour after the code's expiry, and at most kKeep attempts in all (the
// oldest go first), so the record stays small whatever the clients do.
// Reasons are the page's French sentences, never the service's raw answer or any secret.
// The linking tasks that resolve the attempts run in its task set (LinkingTasks): they outlive
// their request, not the record they report to. Stopping the set (at the server's stop) ends a
// task's poll at once; its attempt then stays pending, and nothing is stored.
// Threads: call from any thread. mu_ guards attempts_; it is never held across a service call.
// Ownership: main makes one for the process and hands it by reference to the settings handlers
//   and, through them, to the linking tasks. Its end stops and waits for the tasks, so the
//   database they store accounts in must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/tasks/tasks.h"
#include "platform/timefmt/timefmt.h"

namespace debridlink {

enum class LinkState { Pending, Linked, Failed, Expired };

struct LinkAttempt {
  LinkState state = LinkState::Pending;
  std::string owner;      // the user name of the session that started it
  timefmt::Time expires;  // when the user code stops being accepted (zero: no limit given)
  std::string reason;     // for Failed and Expired: what the page tells the person
};

class LinkAttempts {
 public:
  static constexpr std::size_t kKeep = 256;

  void Begin(const std::string& userCode, std::string owner, timefmt::Time expires,
             timefmt::Time now);
  // The linking task's outcome: success, or the error that ended its poll or its save.
  void Finish(const std::string& userCode, const Status& outcome);
  // The attempt `userCode` as `owner` may see it, at `now`: a pending attempt whose code has
  // expired reads as Expired. nullopt when unknown or started by someone else.
  std::optional<LinkAttempt> Find(std::string_view userCode, std::string_view owner,
                                  timefmt::Time now) const;

  // The threads of the linking tasks.
  tasks::Tasks& LinkingTasks() { return tasks_; }

 private:
  struct Entry {
    LinkAttempt attempt;
    timefmt::Time started;
    std::uint64_t sequence = 0;  // order of Begin, to let the oldest go first
  };
  void forgetOld(timefmt::Time now);

  mutable std::mutex mu_;                               // guards attempts_ and next_
  std::map<std::string, Entry, std::less<>> attempts_;  // key: user code
  std::uint64_t next_ = 0;
  // Declared last: ended first, so no task outlives the attempts it reports to.
  tasks::Tasks tasks_;
};

// The sentence the page shows for an error that ended a linking attempt, and whether it means
// the code expired.
struct LinkFailure {
  LinkState state;
  std::string reason;
};
LinkFailure DescribeLinkFailure(const Error& error);

}  // namespace debridlink
