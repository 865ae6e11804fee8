#include "debridlink/client.h"

#include <algorithm>

#include "platform/client/client.h"

namespace debridlink {
namespace {

// Keeps "now + lifetime" within the range of a time point (about 292 years either side of 1970).
constexpr std::int64_t kMaxLifetime = 100LL * 366 * 24 * 3600;

// The service's codes for a refusal that may pass by itself.
bool transientCode(std::string_view body) {
  for (const std::string_view code :
       {"floodDetected", "internalError", "maintenanceHost", "noServerHost", "fileNotAvailable"}) {
    if (body.find(code) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::chrono::seconds> retryAfterOf(const client::Response& response) {
  const std::string text = response.Header("Retry-After");
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;  // an HTTP date: the caller's own wait then
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

timefmt::Time ExpiresAfter(const timefmt::Time& now, std::int64_t seconds) {
  // 3600 passes unchanged, while the largest int64 becomes 3162240000 seconds before it is added.
  return now.AddSeconds(std::clamp(seconds, -kMaxLifetime, kMaxLifetime));
}

Client::Client(AccountStore accounts, const config::Settings& settings)
    : accounts_(accounts),
      clientID_(settings.clientID),
      clientSecret_(settings.clientSecret),
      siteBaseURL_(settings.siteBaseURL),
      apiBaseURL_(settings.apiBaseURL),
      dialect_(settings.debridLinkDialect) {}

Client NewClient(db::Db& db, const config::Settings& settings) {
  return Client(AccountStore(db), settings);
}

void Client::SetAccount(DebridAccount account) { account_ = std::move(account); }

Result<Answer> Client::doJSON(std::stop_token stop, std::string_view method, std::string_view path,
                              const http::Values* params, const std::optional<std::string>& body) {
  last_ = LastCall{};
  if (!account_) return Fail(ErrorCode::Unauthorized, "no active Debrid account");
  if (Now().After(account_->ExpiresAt)) TRY(refreshAccessToken(stop));

  client::Request request;
  request.method = std::string(method);
  request.url = apiBaseURL_ + std::string(path);
  if (params != nullptr) request.url += "?" + http::EncodeForm(*params);
  request.headers = {{"Authorization", "Bearer " + account_->AccessToken},
                     {"Content-Type", "application/json"}};
  request.body = body;
  request.timeout = kExchangeLimit;
  last_ = LastCall{0, std::nullopt, !stop.stop_requested()};
  client::Response response = TRY(client::Do(request, std::move(stop)));
  last_.status = response.status;
  last_.retryAfter = retryAfterOf(response);
  last_.transient = response.status == 429 || response.status >= 500;
  const bool namesTransientCode = transientCode(response.body);
  auto answer = ReadAnswer(static_cast<int>(response.status), std::move(response.body));
  if (!answer && namesTransientCode) last_.transient = true;
  return answer;
}

// The described API takes the refresh on its own host; the public API v2 only at the site.
std::string Client::tokenURL() const {
  return v2() ? siteBaseURL_ + "/api/oauth/token" : apiBaseURL_ + "oauth/token";
}

Status Client::refreshAccessToken(std::stop_token stop) {
  if (!account_) return Fail(ErrorCode::Unauthorized, "no active Debrid account");
  const http::Values form = {{"client_id", {clientID_}},
                             {"client_secret", {clientSecret_}},
                             {"grant_type", {"refresh_token"}},
                             {"refresh_token", {account_->RefreshToken}}};
  client::Request request;
  request.method = "POST";
  request.url = tokenURL();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = http::EncodeForm(form);
  request.timeout = kExchangeLimit;
  const client::Response response = TRY(client::Do(request, std::move(stop)));
  if (response.status >= 400) {
    return Fail(ErrorCode::Upstream, "refresh failed: " + FailureText(response.body));
  }
  const Answer answer = TRY(ReadAnswer(response.status, response.body));
  TokenResponse token;
  TRY(answer.DecodeInto(token));

  account_->AccessToken = std::move(token.AccessToken);
  // A refresh answer may leave the refresh token out: the one stored stays valid then.
  if (!token.RefreshToken.empty()) account_->RefreshToken = std::move(token.RefreshToken);
  account_->ExpiresAt = ExpiresAfter(Now(), token.ExpiresIn);
  return accounts_.UpdateIfStored(*account_);
}

}  // namespace debridlink
