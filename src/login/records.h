// login records: the server side of a login. A Session row is made by a successful login and
// lasts until its logout, its expiry (the expiry of the token that names it) or the deletion of
// its user. Times are whole Unix seconds, so that expiry is one integer comparison in SQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record/record.h"

namespace login {

struct Session {
  std::string ID;  // 32 hexadecimal digits: 128 random bits; the token's "sid" claim
  std::uint64_t UserID = 0;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiresAt = 0;   // the token's "exp"
  std::int64_t LastSeenAt = 0;  // the last request the guard let through, to the minute
  std::string UserAgent;        // as the browser sent it at login, cut to kUserAgentBytes
};

inline constexpr std::size_t kUserAgentBytes = 255;

}  // namespace login

namespace record {

template <>
struct Table<login::Session> {
  using R = login::Session;
  static constexpr std::string_view kRecord = "Session";
  static constexpr std::string_view kName = "sessions";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey),
                 Col("user_id", "UserID", &R::UserID).Index("idx_sessions_user_id"),
                 Col("created_at", "CreatedAt", &R::CreatedAt),
                 Col("expires_at", "ExpiresAt", &R::ExpiresAt).Index("idx_sessions_expires_at"),
                 Col("last_seen_at", "LastSeenAt", &R::LastSeenAt),
                 Col("user_agent", "UserAgent", &R::UserAgent)};
};

}  // namespace record
