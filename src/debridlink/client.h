// debridlink client: the system's client of the Debrid-Link service.
// Two hosts: the site (siteBaseURL, no final "/") answers the device authorisation that links an
// account; the API (apiBaseURL, final "/") answers the downloader, file and transcode calls. Every
// API call goes through doJSON, which sends "Authorization: Bearer <access token>" and
// "Content-Type: application/json", first refreshing the current account's token when it has
// expired (strictly after ExpiresAt; a zero ExpiresAt counts as expired). Each exchange is one
// libcurl exchange with a 15 s overall limit, abandoned when the caller's stop token fires
// ("context canceled"); nothing is ever retried, and a 401 does not cause a refresh.
// Answers wrapped in the service's envelope are unwrapped, and "success": false is the service's
// coded error (envelope.h), whichever dialect the client speaks.
// Dialects (config::DebridLinkDialect), the same operations over other shapes:
//   described  refresh at apiBaseURL "oauth/token"; links at "downloader/links" (GET lists,
//              DELETE with {"ids"} removes), each with its "status"; a finished link plays from
//              the transcode of its first file, siteBaseURL "/stream/" <transcode id>.
//   v2         refresh at siteBaseURL "/api/oauth/token"; links listed at "downloader/list",
//              page after page, and removed at "downloader/<ids>/remove"; a link has no status:
//              it is "downloaded" once it has a download address and has not expired ("error"
//              when expired, "downloading" before), and plays from that address.
// A refresh writes the new tokens into the client's account (an answer without a refresh token
// keeps the stored one) and, through the account store it was built with, into that account's
// row, but never re-creates a row that was deleted meanwhile (the new tokens then stay in memory
// only).
// Ownership: the client owns a copy of its current account (SetAccount takes it by value);
//   Account() shows it, refreshed tokens included. Clients do not share accounts: two clients of
//   the same account refresh independently and the last save wins. The store's db::Db is
//   borrowed and must outlive the client (it is the process-long handle).
// Threads: a Client has no lock; one thread uses it at a time. It is cheap to move, so a request
//   that made it hands it to a task by std::move.
// Logging: only RequestDeviceCodeWithCredentials logs (its six "[DEBUG]" lines; the password's
//   length, never the password). Failures are returned, never logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "debridlink/account_store.h"
#include "debridlink/answers.h"
#include "debridlink/envelope.h"
#include "debridlink/records.h"
#include "platform/config/config.h"
#include "platform/http/http.h"
#include "platform/json/json_codec.h"
#include "platform/result.h"
#include "platform/tasks/clock.h"
#include "platform/timefmt/timefmt.h"

namespace debridlink {

class Client {
 public:
  // The upper bound of every exchange, from sending to the end of the answer body.
  static constexpr std::chrono::milliseconds kExchangeLimit{15000};
  // Device-token poll: the wait when the service gives none, and what "slow_down" adds to it.
  static constexpr std::int64_t kDefaultPollInterval = 5;
  static constexpr std::int64_t kSlowDownStep = 5;
  // The most pages of one listing that are followed: a service whose pagination never ends
  // still gives an answer.
  static constexpr int kMaxListPages = 100;

  // `accounts` is where refreshed tokens are written back.
  Client(AccountStore accounts, const config::Settings& settings);

  // Makes a copy of `account` the current account.
  void SetAccount(DebridAccount account);
  const std::optional<DebridAccount>& Account() const { return account_; }
  // Where the client reads the time and how it waits between device-token polls: the system's
  // by default; the clock must outlive the client and its copies.
  void SetClock(const tasks::Clock& clock) { clock_ = &clock; }
  timefmt::Time Now() const { return timefmt::Time::FromSystem(clock_->Now()); }
  // The service's site, no final "/": its host name is stored with every linked account.
  const std::string& SiteBaseURL() const { return siteBaseURL_; }

  // Device authorisation (site). Errors: transport ones, "device code request failed: <body>"
  // for a status >= 400, the decoder's.
  Result<DeviceCodeResponse> RequestDeviceCodeWithCredentials(std::stop_token stop,
                                                              std::string_view username,
                                                              std::string_view password);
  // Polls the token endpoint until it grants tokens (status 200). Each cycle first waits the
  // interval (<= 0: kDefaultPollInterval); an answer containing "authorization_pending" goes on,
  // one containing "slow_down" adds kSlowDownStep to the interval and goes on, any other ends
  // with "device auth failed: <body>". With expiresIn > 0, a cycle that would send after the
  // code's lifetime (counted from the call) ends with "device auth failed: device code expired".
  Result<TokenResponse> PollDeviceToken(std::stop_token stop, std::string_view deviceCode,
                                        std::int64_t interval, std::int64_t expiresIn = 0);

  // Downloader, files and transcode (API, through doJSON).
  Result<std::vector<Link>> ListLinks(std::stop_token stop);
  Result<Link> AddLink(std::stop_token stop, std::string_view link);
  Status RemoveLinks(std::stop_token stop, const std::vector<std::string>& ids);
  // The parent id travels as one path segment, percent-encoded.
  Result<std::vector<File>> ListFiles(std::stop_token stop, std::string_view parentID);
  // The transcode id of the answer ("" when it has none).
  Result<std::string> CreateTranscode(std::stop_token stop, std::string_view fileID,
                                      std::string_view preset);
  // The address a "downloaded" link plays from: in the described dialect the stream page of a
  // transcode of its first file (an error when it has none), in v2 its download address.
  Result<std::string> StreamAddress(std::stop_token stop, const Link& link);

  // The current account as the service describes it (v2 only: the described API has no such
  // call, Invalid): its name there, whether it is premium and until when.
  struct AccountInfo {
    std::string Username;
    bool Premium = false;
    timefmt::Time PremiumUntil;  // zero when not premium
  };
  Result<AccountInfo> AccountInfos(std::stop_token stop);
  // Whether the client speaks the public API v2 (whose linking asks for no password).
  bool SpeaksV2() const { return v2(); }

  // The authorised call under the operations above (used inside this unit and by its tests).
  // `path` is relative to apiBaseURL; `params` (nullptr: none) becomes the query string; `body`
  // (nullopt: none) is sent as it stands. Yields the answer of a status below 400, unwrapped.
  Result<Answer> doJSON(std::stop_token stop, std::string_view method, std::string_view path,
                        const http::Values* params, const std::optional<std::string>& body);
  // The same, decoding the answer's value as one JSON value straight into `out`.
  template <class Out>
  Status doJSON(std::stop_token stop, std::string_view method, std::string_view path,
                const http::Values* params, const std::optional<std::string>& body, Out& out) {
    const Answer answer = TRY(doJSON(std::move(stop), method, path, params, body));
    return answer.DecodeInto(out);
  }
  // How the last authorised call ended, for a caller that decides whether to try it again.
  struct LastCall {
    long status = 0;  // the answer's status; 0 when none came (transport failure)
    // Retry-After of the answer, in seconds, when it gave one as a number.
    std::optional<std::chrono::seconds> retryAfter;
    bool transient = false;  // no answer, 429, a 5xx, or a code saying "try again later"
  };
  const LastCall& Last() const { return last_; }

  // The refresh-token grant for the current account (doJSON runs it when needed).
  Status refreshAccessToken(std::stop_token stop);

 private:
  bool v2() const { return dialect_ == config::DebridLinkDialect::V2; }
  std::string tokenURL() const;
  Result<std::vector<Link>> listV2Links(std::stop_token stop);

  AccountStore accounts_;
  std::string clientID_;
  std::string clientSecret_;
  std::string siteBaseURL_;
  std::string apiBaseURL_;
  config::DebridLinkDialect dialect_;
  std::optional<DebridAccount> account_;
  const tasks::Clock* clock_ = &tasks::SystemClock();
  LastCall last_;
};

// The point in time `seconds` after `now`: when a token answered at `now` expires. Lifetimes
// beyond a century either way are taken as a century, so any number in an answer gives a time.
timefmt::Time ExpiresAfter(const timefmt::Time& now, std::int64_t seconds);

// A client with the Debrid-Link settings, no account, and the accounts stored in `db`.
Client NewClient(db::Db& db, const config::Settings& settings);

}  // namespace debridlink
