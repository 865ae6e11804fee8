// account_pages: the Debrid-Link account settings fragment and its endpoints.
// "/roroderevoer/settings": GET renders "roroderevoer_setting" with "accounts" (newest first);
//   POST takes "username"/"password" from the form, asks the service for a device code and
//   renders "oauth_device_code" with "code" and "url", then starts the linking task; any other
//   method answers 200 with nothing.
// "/roroderevoer/poll-status": {"success":true|false}: whether any active account exists.
// "/roroderevoer/link-attempt?code=<user code>": how the session's own linking attempt stands,
//   {"state":"pending","expiresIn":<seconds left>} (expiresIn only when the code has a limit),
//   {"state":"linked"}, or {"state":"failed"|"expired","reason":"<sentence>"}; 404
//   {"error": "Tentative inconnue"} for a code this session did not start (or long gone).
// "/roroderevoer/table-refresh": the "accounts_table" fragment.
// In the v2 dialect the settings fragment gets "v2" (its form then asks for no password: the
// person signs in at the service's page), and each account what the service says of it
// (account/infos: "ServiceName", "Premium", "PremiumUntil"; "InfoError" when it cannot say).
// "/roroderevoer/settings/delete?id=N": removes account N, then 303 to the settings.
// Accounts reach the templates without their tokens and password: a page never shows them.
// Linking itself (the device code, the task that waits for the user and stores the account)
// is linking.h's; these handlers read the request, call it and render.
// Threads: stateless handlers but poll-status, which keeps its last count until a write is
//   committed on the file, by any process (db::KeptRead, safe from any thread); the db::Db, the
//   Settings and the LinkAttempts are process-long.
#pragma once

#include "db/db.h"
#include "debridlink/link_attempts.h"
#include "platform/config/config.h"
#include "platform/http/http.h"

namespace debridlink {

http::Handler RoRoderevoSetting(db::Db& db, const config::Settings& settings,
                                LinkAttempts& attempts);
http::Handler LinkAttemptStatus(const LinkAttempts& attempts);
http::Handler PollStatusHandler(db::Db& db);
http::Handler RoRoderevoPartialTable(db::Db& db, const config::Settings& settings);
http::Handler RoRoderevoSettingDelete(db::Db& db);

}  // namespace debridlink
