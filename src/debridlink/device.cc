// The OAuth 2.0 device authorisation with the service's site: the device-code request, which
// carries the user's credentials, and the poll of the token endpoint until the user confirms.
#include <algorithm>

#include "debridlink/client.h"
#include "platform/ascii.h"
#include "platform/client/client.h"
#include "platform/log/log.h"
#include "platform/utf8.h"

namespace debridlink {
namespace {

constexpr std::string_view kScope = "get.post.downloader get.post.seedbox get.account";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// A wait longer than a day between polls is taken as a day, so that a wild "interval" or a run
// of "slow_down" answers cannot overflow the wait.
constexpr std::int64_t kMaxPollInterval = std::int64_t{24} * 3600;
constexpr std::int64_t kMaxCodeLifetime = 100LL * 366 * 24 * 3600;

// The verification address becomes a link on the page that shows the user code: anything but
// a web address (a "javascript:" one above all) is no address for a person to open.
bool webAddress(std::string_view url) {
  return ascii::StartsWithFold(url, "https://") || ascii::StartsWithFold(url, "http://");
}

client::Request formPost(std::string url, std::string form) {
  client::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(form);
  request.timeout = Client::kExchangeLimit;
  return request;
}

}  // namespace

Result<DeviceCodeResponse> Client::RequestDeviceCodeWithCredentials(std::stop_token stop,
                                                                    std::string_view username,
                                                                    std::string_view password) {
  const std::string url = siteBaseURL_ + "/api/oauth/device/code";
  logging::Std("[DEBUG] Envoi device_code avec :");
  logging::Std("client_id: ", logging::OneLine(clientID_));
  logging::Std("username: ", logging::OneLine(username));
  logging::Std("password (len): ", password.size());
  logging::Std("scope: ", kScope);
  logging::Std("URL: ", url);

  // The public API's device grant is the standard one: the person signs in at the service's own
  // page, so no credentials travel here.
  const http::Values form =
      v2() ? http::Values{{"client_id", {clientID_}}, {"scope", {std::string(kScope)}}}
           : http::Values{{"client_id", {clientID_}},
                          {"grant_type", {"password"}},
                          {"password", {std::string(password)}},
                          {"scope", {std::string(kScope)}},
                          {"username", {std::string(username)}}};
  const client::Response response =
      TRY(client::Do(formPost(url, http::EncodeForm(form)), std::move(stop)));
  if (response.status >= 400) {
    return Fail(ErrorCode::Upstream, "device code request failed: " + FailureText(response.body));
  }
  const Answer answer = TRY(ReadAnswer(response.status, response.body));
  DeviceCodeResponse code;
  TRY(answer.DecodeInto(code));
  if (!code.VerificationURL.empty() && !webAddress(code.VerificationURL)) {
    return Fail(ErrorCode::Upstream,
                "device code request failed: the verification address is not an http(s) address");
  }
  return code;
}

Result<TokenResponse> Client::PollDeviceToken(std::stop_token stop, std::string_view deviceCode,
                                              std::int64_t interval, std::int64_t expiresIn) {
  const http::Values form = {{"client_id", {clientID_}},
                             {"code", {std::string(deviceCode)}},
                             {"grant_type", {std::string(kDeviceGrant)}}};
  const client::Request request =
      formPost(siteBaseURL_ + "/api/oauth/token", http::EncodeForm(form));
  const timefmt::Time deadline =
      Now().AddSeconds(std::clamp<std::int64_t>(expiresIn, 0, kMaxCodeLifetime));
  std::int64_t wait = interval > 0 ? std::min(interval, kMaxPollInterval) : kDefaultPollInterval;
  for (;;) {
    if (!clock_->Wait(std::chrono::seconds(wait), stop)) {
      return Fail(ErrorCode::Cancelled, "context canceled");
    }
    if (expiresIn > 0 && Now().After(deadline)) {
      return Fail(ErrorCode::Upstream, "device auth failed: device code expired");
    }
    const client::Response response = TRY(client::Do(request, stop));
    if (response.status == 200) {
      const Answer answer = TRY(ReadAnswer(response.status, response.body));
      TokenResponse token;
      TRY(answer.DecodeInto(token));
      return token;
    }
    if (response.body.find("authorization_pending") != std::string::npos) continue;
    if (response.body.find("slow_down") == std::string::npos) {
      return Fail(ErrorCode::Upstream,
                  "device auth failed: " + utf8::Bounded(response.body, kMaxMessageChars));
    }
    wait = std::min(wait + kSlowDownStep, kMaxPollInterval);
  }
}

}  // namespace debridlink
