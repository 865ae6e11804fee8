/*
 * Runs the linking of an account from the device code request to the saved account. BeginLinking
 * gets the code on the caller's thread, records the attempt and passes copies of what is needed to
 * a background task. That task calls LinkAccount, which blocks while polling, builds the account
 * from the tokens and saves it. The outcome goes back through LinkAttempts::Finish, keyed by the
 * user code, which is how the page learns of it.
 */
#include "debridlink/linking.h"

#include <system_error>
#include <utility>

#include "platform/config/config.h"
#include "platform/log/log.h"

namespace debridlink {
namespace {

// Password is left at its empty default. The token's lifetime is turned into a point in time with
// the client's clock, so this should run right after the tokens arrive.
DebridAccount linkedAccount(const Client& client, std::string username, TokenResponse token) {
  DebridAccount account;
  account.Host = config::HostOf(client.SiteBaseURL());
  account.Username = std::move(username);
  account.IsActive = true;
  account.AccessToken = std::move(token.AccessToken);
  account.RefreshToken = std::move(token.RefreshToken);
  account.ExpiresAt = ExpiresAfter(client.Now(), token.ExpiresIn);
  return account;
}

void startLinkTask(Client client, AccountStore accounts, LinkAttempts& attempts,
                   DeviceCodeResponse code, std::string username) {
  // Copied before code is moved into the lambda, because the catch block below still needs it when
  // the task can't start.
  const std::string userCode = code.UserCode;  // the task takes the code
  // attempts is captured by reference and must outlive the task; the rest is owned by the lambda.
  // It is mutable because LinkAccount takes the client and store by non-const reference and the
  // user name is moved out.
  auto link = [client = std::move(client), accounts, &attempts, code = std::move(code),
               username = std::move(username)](std::stop_token stop) mutable {
    auto linked = LinkAccount(client, accounts, code, std::move(username), stop);
    if (stop.stop_requested()) return;  // the server is stopping: nobody asks any more
    attempts.Finish(code.UserCode, linked ? Status() : Status(std::move(linked).error()));
  };
  try {
    attempts.LinkingTasks().Start(std::move(link));
  } catch (const std::system_error& e) {
    logging::Std("[OAuth2] Polling échoué: ", e.what());
    // No task exists to report in this case, so the failure is recorded here; otherwise the page
    // would see a pending attempt until the code expired.
    attempts.Finish(userCode, Fail(ErrorCode::Internal, e.what()));
  }
}

}  // namespace

Result<DebridAccount> LinkAccount(Client& client, AccountStore& accounts,
                                  const DeviceCodeResponse& code, std::string username,
                                  std::stop_token stop) {
  auto token = client.PollDeviceToken(stop, code.DeviceCode, code.Interval, code.ExpiresIn);
  if (!token) {
    // A poll ended by the stop token also arrives as an error, but it isn't logged as a failure.
    if (!stop.stop_requested()) logging::Std("[OAuth2] Polling échoué: ", token.error().message);
    return std::move(token).error();
  }
  DebridAccount account = linkedAccount(client, std::move(username), std::move(*token));
  // Linked without a name (v2 asks for none): the account takes its name at the service.
  if (account.Username.empty() && client.SpeaksV2()) {
    client.SetAccount(account);
    // A failed lookup doesn't end the linking: the account is then saved with an empty user name.
    if (auto info = client.AccountInfos(stop)) account.Username = info->Username;
  }
  if (auto added = accounts.Add(account); !added) {
    logging::Std("[DB] Sauvegarde échouée: ", added.error().message);
    // The granted tokens are dropped with the local account here, so the person has to link again.
    return std::move(added).error();
  }
  logging::Std("[OAuth2] Compte sauvegardé");
  return account;
}

Result<DeviceCodeResponse> BeginLinking(Client client, AccountStore accounts,
                                        LinkAttempts& attempts, std::string owner,
                                        std::stop_token stop, std::string username,
                                        std::string_view password) {
  auto code = client.RequestDeviceCodeWithCredentials(std::move(stop), username, password);
  if (!code) {
    logging::Std("[OAuth2] Erreur device_code: ", code.error().message);
    return code;
  }
  const timefmt::Time now = client.Now();
  // A lifetime of 900 gives now plus 900 seconds. Zero or less gives the zero time, which
  // LinkAttempts treats as having no limit.
  const timefmt::Time expires =
      code->ExpiresIn > 0 ? now.AddSeconds(code->ExpiresIn) : timefmt::Time();
  // Must precede the start of the task: Finish ignores an unknown code, so an earlier outcome
  // would be lost and the attempt left pending.
  attempts.Begin(code->UserCode, std::move(owner), expires, now);
  // The task's first poll waits one interval, so the page shows the code before it asks.
  startLinkTask(std::move(client), accounts, attempts, *code, std::move(username));
  return code;
}

}  // namespace debridlink
