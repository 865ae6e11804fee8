#include "renders/accounts.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "debridlink/records.h"
#include "platform/log/log.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {
namespace {

// Listing and removing accounts reads no deployment setting.
const config::Settings kNoSettings;

constexpr std::string_view kSettingsPath = "/roroderevoer/settings";

// The accounts as the templates see them: the secrets are blanked before they become data, so
// no template can show a token or a password by mistake.
Data accountsData(db::Db& db) {
  auto accounts = debridlink::NewClient(db, kNoSettings).ListDebridAccounts();
  std::vector<debridlink::DebridAccount> shown;
  if (accounts) shown = std::move(*accounts);  // a failed listing shows no accounts
  for (auto& account : shown) {
    account.AccessToken.clear();
    account.RefreshToken.clear();
    account.Password.clear();
  }
  return ToData(shown);
}

// One "a=b&c=d" text parses the way browsers and the usual form decoders accept it: every
// escape is valid and no pair holds the obsolete ";" separator.
bool formTextParses(std::string_view text) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return false;
    const std::size_t eq = pair.find('=');
    if (!http::Unescape(pair.substr(0, eq), true)) return false;
    if (eq != std::string_view::npos && !http::Unescape(pair.substr(eq + 1), true)) return false;
  }
  return true;
}

// The media type of a Content-Type value, lower case and without its parameters: the body is a
// form only when this is exactly the URL-encoded type (the same test the form reader makes).
std::string mediaTypeOf(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string type(value);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

bool formParses(const http::Request& r) {
  if (!formTextParses(r.rawQuery)) return false;
  const bool urlEncoded =
      mediaTypeOf(r.headers.Get("Content-Type")) == "application/x-www-form-urlencoded";
  const bool bodyForm = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  return !(bodyForm && urlEncoded) || formTextParses(r.body);
}

// Digits only (leading zeros allowed), within the unsigned 64-bit range.
std::optional<std::uint64_t> parseID(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// 303 to the settings; a GET also gets the usual one-line HTML body that links there.
void seeOtherSettings(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Location", std::string(kSettingsPath));
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(303);
  if (get) w.Write("<a href=\"" + std::string(kSettingsPath) + "\">See Other</a>.\n");
}

// The linking task: waits for the user's confirmation at the service, then stores the account.
void linkAccount(debridlink::Client client, debridlink::DeviceCodeResponse code,
                 std::string username, std::string host, db::Db& db) {
  auto token =
      client.PollDeviceToken(std::stop_token(), code.DeviceCode, code.Interval, code.ExpiresIn);
  if (!token) {
    logging::Std("[OAuth2] Polling échoué: ", token.error().message);
    return;
  }
  debridlink::DebridAccount account;
  account.Host = std::move(host);
  account.Username = std::move(username);
  account.IsActive = true;
  account.AccessToken = std::move(token->AccessToken);
  account.RefreshToken = std::move(token->RefreshToken);
  account.ExpiresAt = debridlink::ExpiresAfter(timefmt::Time::Now(), token->ExpiresIn);
  if (auto created = db::Create(db, account); !created) {
    logging::Std("[DB] Sauvegarde échouée: ", created.error().message);
    return;
  }
  logging::Std("[OAuth2] Compte sauvegardé");
}

void startLinking(debridlink::Client client, debridlink::DeviceCodeResponse code,
                  std::string username, std::string host, db::Db& db) {
  try {
    std::thread(linkAccount, std::move(client), std::move(code), std::move(username),
                std::move(host), std::ref(db))
        .detach();
  } catch (const std::system_error& e) {
    logging::Std("[OAuth2] Polling échoué: ", e.what());
  }
}

void requestLink(db::Db& db, const config::Settings& settings, http::ResponseWriter& w,
                 http::Request& r) {
  if (!formParses(r)) return http::TextError(w, 400, "Form invalide");
  std::string username = r.FormValue("username");
  const std::string password = r.FormValue("password");
  debridlink::Client client = debridlink::NewClient(db, settings);
  auto code = client.RequestDeviceCodeWithCredentials(r.stop, username, password);
  if (!code) {
    logging::Std("[OAuth2] Erreur device_code: ", code.error().message);
    return http::TextError(w, 500, "Erreur OAuth: " + code.error().message);
  }
  renderPartial(w, "oauth_device_code",
                Map({{"code", Data(code->UserCode)}, {"url", Data(code->VerificationURL)}}));
  // Started whatever the rendering gave: the user may have read the code already.
  startLinking(std::move(client), std::move(*code), std::move(username),
               config::HostOf(settings.siteBaseURL), db);
}

}  // namespace

debridlink::Client GetDebridClient(db::Db& db, const config::Settings& settings) {
  return debridlink::NewClient(db, settings);
}

http::Handler RoRoderevoSetting(db::Db& db, const config::Settings& settings) {
  return [&db, &settings](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
      return renderPartial(w, "roroderevoer_setting", Map({{"accounts", accountsData(db)}}));
    }
    if (r.method == "POST") return requestLink(db, settings, w, r);
  };
}

http::Handler PollStatusHandler(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    auto active =
        db::Count<debridlink::DebridAccount>(db, "is_active = ?", {db::Value(std::int64_t{1})});
    const bool any = active && *active > 0;  // a failed count reads as none
    w.Header().Set("Content-Type", "application/json");
    w.Write(any ? "{\"success\":true}\n" : "{\"success\":false}\n");
  };
}

http::Handler RoRoderevoPartialTable(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    renderPartial(w, "accounts_table", Map({{"accounts", accountsData(db)}}));
  };
}

http::Handler RoRoderevoSettingDelete(db::Db& db, const config::Settings& settings) {
  return [&db, &settings](http::ResponseWriter& w, http::Request& r) {
    const std::string text = r.QueryValue("id");
    if (text.empty()) return http::TextError(w, 400, "ID manquant");
    const auto id = parseID(text);
    if (!id) return http::TextError(w, 400, "ID invalide");
    if (!GetDebridClient(db, settings).DeleteDebridAccount(*id)) {
      return http::TextError(w, 500, "Erreur lors de la suppression");
    }
    seeOtherSettings(w, r);
  };
}

}  // namespace renders
