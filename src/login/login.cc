#include "login/login.h"

#include <utility>

#include "jwt/jwt.h"
#include "platform/bcrypt/bcrypt.h"
#include "platform/json/json_codec.h"
#include "platform/log/log.h"

namespace login {
namespace {

constexpr std::string_view kSuccessBody = R"({"message": "Connected"})";
constexpr std::string_view kFailureBody = "Invalid credentials";

// The body decoded into a fresh record. A member of the wrong type leaves its field as it was
// and the others are still read, so each member is decoded on its own; a body that is not
// JSON fills nothing. Errors are not reported: they all end in the same refusal later.
// Members are moved, never copied: copying a value recurses once per level of nesting, and a
// client can nest deeply enough to exhaust the stack.
models::User decodeRequest(std::string_view body) {
  models::User user;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return user;
  for (auto& [key, value] : parsed->items()) {
    json::Node member = json::Node::object();
    member[key] = std::move(value);
    (void)json::DecodeNode(member, user);
  }
  return user;
}

// The first account with exactly this e-mail (and this id, when the request named one). The
// found row replaces the request's copy; otherwise the copy stays as it was.
models::User lookUp(db::Db& db, const models::User& request) {
  models::User found = request;
  std::string condition = "Email = ?";
  db::Args args{db::Value(request.Email)};
  if (request.ID != 0) {
    condition += " AND id = ?";
    args.emplace_back(static_cast<std::int64_t>(request.ID));
  }
  auto row = db::First<models::User>(db, condition, args);
  if (!row) {
    logging::Out("Erreur lors de la requête : ", logging::OneLine(row.error().message));
    return found;
  }
  found = std::move(*row);
  logging::Out("Utilisateur trouvé : ", logging::OneLine(DescribeWithNames(found)));
  return found;
}

void refuse(http::ResponseWriter& w) {
  w.WriteHeader(401);
  w.Write(kFailureBody);
}

void handle(db::Db& db, const config::Settings& settings, http::ResponseWriter& w,
            const http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  const models::User request = decodeRequest(r.body);
  logging::Out("The user request value ", logging::OneLine(Describe(request)),
               logging::OneLine(request.Email));
  // Empty credentials never log in, whatever rows the table holds: they are refused before
  // the lookup could find an account made without them.
  if (request.Email.empty() || request.Password.empty()) return refuse(w);
  const models::User account = lookUp(db, request);
  if (account.Email != request.Email) return refuse(w);
  if (!bcrypt::Verify(request.Password, account.Password)) return refuse(w);
  auto token = jwt::CreateToken(account.Username, settings.secretKey);
  if (!token) {
    w.WriteHeader(500);
    return;
  }
  http::Cookie cookie;
  cookie.name = "token";
  cookie.value = std::move(*token);
  cookie.path = "/";
  cookie.httpOnly = true;
  cookie.sameSite = "Lax";  // the usual guard for a session cookie against cross-site posts
  http::SetCookie(w, cookie);
  w.Header().Add("Hx-Redirect", "/dashboard");
  w.WriteHeader(200);
  w.Write(kSuccessBody);
}

}  // namespace

http::Handler LoginHandler(db::Db& db, const config::Settings& settings) {
  return
      [&db, &settings](http::ResponseWriter& w, http::Request& r) { handle(db, settings, w, r); };
}

std::string Describe(const models::User& user) {
  return logging::Concat("{", user.ID, " ", user.Username, " ", user.Name, " ", user.Email, "}");
}

std::string DescribeWithNames(const models::User& user) {
  return logging::Concat("{ID:", user.ID, " Username:", user.Username, " Name:", user.Name,
                         " Email:", user.Email, "}");
}

}  // namespace login
