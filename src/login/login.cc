#include "login/login.h"

#include <memory>
#include <optional>
#include <utility>

#include "db/commit_group.h"
#include "guard/web_security.h"
#include "jwt/jwt.h"
#include "login/sessions.h"
#include "login/throttle.h"
#include "platform/bcrypt/bcrypt.h"
#include "platform/json/json_codec.h"
#include "platform/log/log.h"
#include "query/query.h"

namespace login {
namespace {

constexpr std::string_view kSuccessBody = R"({"message": "Connected"})";
constexpr std::string_view kFailureBody = "Invalid credentials";
constexpr std::string_view kThrottledBody = "Trop de tentatives de connexion : réessayez plus tard";

// A bcrypt hash (cost 10, like every stored one) of a password nobody knows. An unknown e-mail
// is checked against it so that it takes as long as a known one: answer times tell nothing
// about which e-mails have accounts.
constexpr std::string_view kDummyHash =
    "$2a$10$D0OddTfWTgOvLiAIrpZyVu50p7S1VON8r9YCmgE4HG5pFvyhZQRaS";

// The body decoded into a fresh record. A member of the wrong type leaves its field as it was
// and the others are still read, so each member is decoded on its own; a body that is not
// JSON fills nothing. Errors are not reported: they all end in the same refusal later.
// Members are moved, never copied: copying a value recurses once per level of nesting. Only the
// members a user record reads are kept from the body at all.
models::User decodeRequest(std::string_view body) {
  models::User user;
  auto parsed = json::Parse(body, json::MembersOf<models::User>());
  if (!parsed || !parsed->is_object()) return user;
  for (auto& [key, value] : parsed->items()) {
    json::Node member = json::Node::object();
    member[key] = std::move(value);
    (void)json::DecodeNode(member, user);
  }
  return user;
}

// The first account with exactly this e-mail (and this id, when the request named one).
std::optional<models::User> lookUp(db::Db& db, const models::User& request) {
  const auto q = query::Use(db);
  auto users = q.User.Where(q.User.Email.Eq(request.Email));
  if (request.ID != 0) users = users.Where(q.User.ID.Eq(request.ID));
  auto row = users.First();
  if (!row) {
    logging::Out("Erreur lors de la requête : ", logging::OneLine(row.error().message));
    return std::nullopt;
  }
  logging::Out("Utilisateur trouvé : ", logging::OneLine(DescribeWithNames(*row)));
  return std::move(*row);
}

void refuse(http::ResponseWriter& w) {
  w.WriteHeader(401);
  w.Write(kFailureBody);
}

void refuseThrottled(http::ResponseWriter& w, std::int64_t retryAfter) {
  w.Header().Set("Retry-After", std::to_string(retryAfter));
  w.WriteHeader(429);
  w.Write(kThrottledBody);
}

// Whether the request's password is the found account's. Without an account the dummy hash
// is checked all the same, for the time it takes.
bool passwordMatches(const models::User& request, const std::optional<models::User>& account) {
  if (!account || account->Email != request.Email) {
    (void)bcrypt::Verify(request.Password, kDummyHash);
    return false;
  }
  return bcrypt::Verify(request.Password, account->Password);
}

// The session cookie "token": Secure when the browser came over HTTPS; maxAge < 0 deletes it.
void setSessionCookie(http::ResponseWriter& w, const http::Request& r,
                      const config::Settings& settings, std::string value, int maxAge) {
  http::Cookie cookie;
  cookie.name = "token";
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.maxAge = maxAge;
  cookie.httpOnly = true;
  cookie.secure = guard::OverHTTPS(r, settings);
  cookie.sameSite = "Lax";  // the usual guard for a session cookie against cross-site posts
  http::SetCookie(w, cookie);
}

// The route's state for the life of the process, shared by the copies of its handler.
struct LoginState {
  explicit LoginState(db::Db& db) : sessionWrites(db) {}
  Throttle throttle;
  // Logins arriving together start their sessions in one commit: each commit waits for the
  // disk, and one after the other those waits, not bcrypt, would bound the logins per second.
  db::CommitGroup sessionWrites;
};

// A session row and the token that names it. The answer waits until the row is on disk.
Result<std::string> openSession(db::Db& db, db::CommitGroup& sessionWrites,
                                const config::Settings& settings, const models::User& account,
                                const http::Request& r) {
  const std::int64_t now = jwt::NowUnix();
  const auto userAgent = r.headers.Get("User-Agent");
  std::string sid;
  TRY(sessionWrites.Run([&](db::Db& tx) -> Status {
    sid = TRY(StartSession(tx, account.ID, userAgent, now, now + jwt::kLifetimeSeconds));
    return {};
  }));
  auto token = jwt::CreateToken(account.Username, sid, settings.secretKey, now);
  if (!token) (void)EndSession(db, sid);
  return token;
}

void handle(db::Db& db, const config::Settings& settings, LoginState& state,
            http::ResponseWriter& w, const http::Request& r) {
  Throttle& throttle = state.throttle;
  w.Header().Set("Content-Type", "application/json");
  const models::User request = decodeRequest(r.body);
  logging::Out("The user request value ", logging::OneLine(Describe(request)),
               logging::OneLine(request.Email));
  // Empty credentials never log in, whatever rows the table holds: they are refused before
  // the lookup could find an account made without them.
  if (request.Email.empty() || request.Password.empty()) return refuse(w);
  const std::string address = guard::ClientAddress(r, settings);
  if (const std::int64_t wait = throttle.RetryAfter(request.Email, address); wait > 0) {
    return refuseThrottled(w, wait);
  }
  const std::optional<models::User> account = lookUp(db, request);
  if (!passwordMatches(request, account)) {
    throttle.Failed(request.Email, address);
    return refuse(w);
  }
  throttle.Succeeded(request.Email, address);
  auto token = openSession(db, state.sessionWrites, settings, *account, r);
  if (!token) {
    w.WriteHeader(500);
    return;
  }
  setSessionCookie(w, r, settings, std::move(*token), 0);
  w.Header().Add("Hx-Redirect", "/dashboard");
  w.WriteHeader(200);
  w.Write(kSuccessBody);
}

void logout(db::Db& db, const config::Settings& settings, http::ResponseWriter& w,
            const http::Request& r) {
  if (!EndSession(db, r.ContextValue("sid"))) {
    return http::TextError(w, 500, "Déconnexion impossible");
  }
  setSessionCookie(w, r, settings, "", -1);
  // An htmx request follows a redirect before htmx sees the answer, so it is told instead.
  if (r.headers.Get("HX-Request") == "true") {
    w.Header().Set("Hx-Redirect", "/login");
    w.WriteHeader(200);
    return;
  }
  http::Redirect(w, "/login", 303);
}

}  // namespace

http::Handler LoginHandler(db::Db& db, const config::Settings& settings) {
  auto state = std::make_shared<LoginState>(db);
  return [&db, &settings, state](http::ResponseWriter& w, http::Request& r) {
    handle(db, settings, *state, w, r);
  };
}

http::Handler LogoutHandler(db::Db& db, const config::Settings& settings) {
  return
      [&db, &settings](http::ResponseWriter& w, http::Request& r) { logout(db, settings, w, r); };
}

std::string Describe(const models::User& user) {
  return logging::Concat("{", user.ID, " ", user.Username, " ", user.Name, " ", user.Email, "}");
}

std::string DescribeWithNames(const models::User& user) {
  return logging::Concat("{ID:", user.ID, " Username:", user.Username, " Name:", user.Name,
                         " Email:", user.Email, "}");
}

}  // namespace login
