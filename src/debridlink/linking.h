// linking: linking a Debrid-Link account to the system through the device authorisation.
// An attempt starts when the settings page sends the user's Debrid-Link credentials: the
// service answers a user code and a verification address, which the page shows; the linking
// task then polls the service's token endpoint until the user has confirmed the code there,
// and stores one new active account: the host name of siteBaseURL, the user name of the form,
// an empty password (the service password is never kept) and the granted tokens. No check for
// an existing account is made: linking the same user twice stores two active accounts, and
// the newest is the one download jobs use.
// Logging (standard log): "[OAuth2] Erreur device_code: <error>" when the service refuses the
//   device code; from the task "[OAuth2] Polling échoué: <error>", "[DB] Sauvegarde échouée:
//   <error>" or "[OAuth2] Compte sauvegardé". A poll ended by the task's stop is no failure of
//   the link and logs nothing. Never a password or a token.
// Threads: the task runs in the attempts' task set (LinkAttempts::LinkingTasks), owns its client
//   (moved in) and holds the process-long db::Db through its store. It ends when its poll ends,
//   or at once when the set is stopped: its waits between two polls and its exchanges with the
//   service heed the set's stop token.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "debridlink/account_store.h"
#include "debridlink/answers.h"
#include "debridlink/client.h"
#include "debridlink/link_attempts.h"
#include "debridlink/records.h"
#include "platform/result.h"

namespace debridlink {

// Asks the service for a device code with the user's credentials (abandoned when `stop` fires)
// and, once it is given, records the attempt in `attempts` for `owner` (the session's user)
// and starts the linking task for it, which records the outcome there. The code is returned
// for the page. `attempts` lasts for the process.
Result<DeviceCodeResponse> BeginLinking(Client client, AccountStore accounts,
                                        LinkAttempts& attempts, std::string owner,
                                        std::stop_token stop, std::string username,
                                        std::string_view password);

// The linking task's work, on the caller's thread: polls until the service grants tokens for
// `code` (or refuses, or `stop` fires), then stores the new account and returns it.
Result<DebridAccount> LinkAccount(Client& client, AccountStore& accounts,
                                  const DeviceCodeResponse& code, std::string username,
                                  std::stop_token stop = {});

}  // namespace debridlink
