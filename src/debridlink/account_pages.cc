#include "debridlink/account_pages.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "db/kept_read.h"
#include "debridlink/account_store.h"
#include "debridlink/client.h"
#include "debridlink/linking.h"
#include "debridlink/records.h"
#include "platform/decimal.h"
#include "platform/json/json_codec.h"
#include "platform/timefmt/timefmt.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace debridlink {

using renders::Data;
using renders::Map;
using renders::renderPartial;
using renders::TextData;
using renders::ToData;

namespace {

constexpr std::string_view kSettingsPath = "/roroderevoer/settings";

// The accounts as the templates see them: the secrets are blanked before they become data, so
// no template can show a token or a password by mistake. In the v2 dialect each account also
// carries what the service says of it ("ServiceName", "Premium", "PremiumUntil"), or
// "InfoError" when the service could not be asked. Dates come written for people ("LinkedAt",
// "PremiumUntilText": in French, in the server's zone) and for machines ("LinkedAtISO",
// "PremiumUntil": RFC 3339): a page shows the first as it comes, with or without scripts, and
// never the stored text.
Data accountsData(db::Db& db, const config::Settings& settings, std::stop_token stop) {
  auto accounts = debridlink::AccountStore(db).ListDebridAccounts();
  std::vector<debridlink::DebridAccount> shown;
  if (accounts) shown = std::move(*accounts);  // a failed listing shows no accounts
  const bool v2 = settings.debridLinkDialect == config::DebridLinkDialect::V2;
  Data list(Data::type::list);
  for (auto& account : shown) {
    std::optional<Result<debridlink::Client::AccountInfo>> info;
    if (v2) {
      debridlink::Client client = debridlink::NewClient(db, settings);
      client.SetAccount(account);
      info = client.AccountInfos(stop);
    }
    account.AccessToken.clear();
    account.RefreshToken.clear();
    account.Password.clear();
    Data item = ToData(account);
    item.set("LinkedAt", Data(timefmt::FormatFrench(account.CreatedAt)));
    item.set("LinkedAtISO", Data(timefmt::FormatRFC3339(account.CreatedAt)));
    if (info && *info) {
      item.set("ServiceName", TextData((*info)->Username));
      item.set("Premium", Data((*info)->Premium));
      if (!(*info)->PremiumUntil.IsZero()) {
        item.set("PremiumUntil", Data(timefmt::FormatRFC3339((*info)->PremiumUntil)));
        item.set("PremiumUntilText", Data(timefmt::FormatFrench((*info)->PremiumUntil)));
      }
    } else if (info) {
      item.set("InfoError", Data(info->error().message));
    }
    list.push_back(item);
  }
  return list;
}

// 303 to the settings; a GET also gets the usual one-line HTML body that links there.
void seeOtherSettings(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Location", std::string(kSettingsPath));
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(303);
  if (get) w.Write("<a href=\"" + std::string(kSettingsPath) + "\">See Other</a>.\n");
}

void requestLink(db::Db& db, const config::Settings& settings, LinkAttempts& attempts,
                 http::ResponseWriter& w, http::Request& r) {
  if (!r.FormParses()) return http::TextError(w, 400, "Form invalide");
  auto code =
      BeginLinking(NewClient(db, settings), AccountStore(db), attempts, r.ContextValue("username"),
                   r.stop, r.FormValue("username"), r.FormValue("password"));
  if (!code) return http::TextError(w, 500, "Erreur OAuth: " + code.error().message);
  renderPartial(w, "oauth_device_code",
                Map({{"code", Data(code->UserCode)}, {"url", Data(code->VerificationURL)}}));
}

std::string_view stateName(LinkState state) {
  switch (state) {
    case LinkState::Pending:
      return "pending";
    case LinkState::Linked:
      return "linked";
    case LinkState::Failed:
      return "failed";
    case LinkState::Expired:
      return "expired";
  }
  return "failed";
}

nlohmann::json attemptAnswer(const LinkAttempt& attempt, timefmt::Time now) {
  nlohmann::json answer = {{"state", stateName(attempt.state)}};
  if (!attempt.reason.empty()) answer["reason"] = attempt.reason;
  if (attempt.state == LinkState::Pending && !attempt.expires.IsZero()) {
    answer["expiresIn"] = std::max<std::int64_t>(0, attempt.expires.Unix() - now.Unix());
  }
  return answer;
}

}  // namespace

http::Handler RoRoderevoSetting(db::Db& db, const config::Settings& settings,
                                LinkAttempts& attempts) {
  return [&db, &settings, &attempts](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
      const bool v2 = settings.debridLinkDialect == config::DebridLinkDialect::V2;
      return renderPartial(
          w, "roroderevoer_setting",
          Map({{"accounts", accountsData(db, settings, r.stop)}, {"v2", Data(v2)}}));
    }
    if (r.method == "POST") return requestLink(db, settings, attempts, w, r);
  };
}

http::Handler LinkAttemptStatus(const LinkAttempts& attempts) {
  return [&attempts](http::ResponseWriter& w, http::Request& r) {
    const timefmt::Time now = timefmt::Time::Now();
    const auto attempt = attempts.Find(r.QueryValue("code"), r.ContextValue("username"), now);
    if (!attempt) return http::TextError(w, 404, R"({"error": "Tentative inconnue"})");
    w.Header().Set("Content-Type", "application/json");
    w.Write(json::Encode(attemptAnswer(*attempt, now)));
  };
}

// Every open settings tab polls this while an account is being linked: the count is read again
// only once a write is committed on the file (the linking task's new account, or one added by
// another process).
http::Handler PollStatusHandler(db::Db& db) {
  auto kept = std::make_shared<db::KeptRead<bool>>();
  return [&db, kept](http::ResponseWriter& w, http::Request&) {
    bool any = false;
    if (w.OnLoop()) {
      const auto active = kept->Kept(db);
      if (!active) return w.HandOver();  // the count is a handler thread's
      any = *active;
    } else {
      auto active = kept->Get(db, [](db::Db& d) { return AccountStore(d).AnyActive(); });
      any = active && **active;  // a failed count reads as none
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(any ? "{\"success\":true}\n" : "{\"success\":false}\n");
  };
}

http::Handler RoRoderevoPartialTable(db::Db& db, const config::Settings& settings) {
  return [&db, &settings](http::ResponseWriter& w, http::Request& r) {
    renderPartial(w, "accounts_table", Map({{"accounts", accountsData(db, settings, r.stop)}}));
  };
}

http::Handler RoRoderevoSettingDelete(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    const std::string text = r.QueryValue("id");
    if (text.empty()) return http::TextError(w, 400, "ID manquant");
    // Digits only (leading zeros allowed), within the unsigned 64-bit range.
    const auto id = decimal::Parse<std::uint64_t>(text);
    if (!id) return http::TextError(w, 400, "ID invalide");
    if (!AccountStore(db).DeleteDebridAccount(*id)) {
      return http::TextError(w, 500, "Erreur lors de la suppression");
    }
    seeOtherSettings(w, r);
  };
}

}  // namespace debridlink
