/*
 * Writes and reads the watch_positions rows, and finds the user behind a session id. SavePosition
 * and FindPosition share one text key per person and film; the insert meets an existing row
 * through that key, and the row is then read back by it. UserOfSession and InProgress run joins,
 * whose rows are filled through the record::Table descriptions below. Nothing is kept between
 * calls: each takes the Db it works on.
 */
#include "media/positions.h"

#include <chrono>
#include <string_view>
#include <tuple>

namespace media {
namespace {

// The single column UserOfSession selects.
struct SessionUser {
  std::int64_t userID = 0;
};

}  // namespace
}  // namespace media

namespace record {
// A specialisation must be declared in namespace record and before the first use that needs it, so
// media is closed above and opened again below.
template <>
struct Table<media::InProgressFilm> {
  using R = media::InProgressFilm;
  static constexpr std::string_view kName = "";
  // The names must match the AS aliases in InProgress's query, not the tables' own columns:
  // poster_path is there the alias of user_thumb_url.
  static constexpr auto kColumns =
      std::tuple{Col("film_id", "FilmID", &R::filmID), Col("title", "Title", &R::title),
                 Col("poster_path", "PosterPath", &R::posterPath),
                 Col("position_ms", "PositionMs", &R::positionMs),
                 Col("duration_ms", "DurationMs", &R::durationMs)};
};

template <>
struct Table<media::SessionUser> {
  using R = media::SessionUser;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("user_id", "UserID", &R::userID)};
};
}  // namespace record

namespace media {
namespace {

// User 12 and film 345 give "12:345". The colon keeps user 1 with film 23 apart from user 12 with
// film 3.
std::string keyOf(std::int64_t userID, std::int64_t filmID) {
  return std::to_string(userID) + ":" + std::to_string(filmID);
}

// Whole seconds, so two saves can carry the same time; InProgress breaks such ties by row id.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An empty sid is refused without a query. The join on users makes a session whose user is gone
// fail just like an unknown one.
Result<std::int64_t> UserOfSession(db::Db& db, const std::string& sid) {
  if (sid.empty()) return Fail(ErrorCode::Unauthorized, "no session");
  const auto rows = TRY(db::Raw<SessionUser>(
      db,
      "SELECT s.user_id AS user_id FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ?",
      {db::Value(sid)}));
  if (rows.empty()) return Fail(ErrorCode::Unauthorized, "no session");
  return rows.front().userID;
}

Result<WatchPosition> SavePosition(db::Db& db, std::int64_t userID, std::int64_t filmID,
                                   std::int64_t positionMs, std::int64_t durationMs) {
  WatchPosition p;
  p.Key = keyOf(userID, filmID);
  p.UserID = userID;
  p.FilmID = filmID;
  p.PositionMs = positionMs;
  p.DurationMs = durationMs;
  // An unknown length (0) cannot mark a film seen. Of 600000 ms, 540000 counts as seen and 539000
  // does not.
  p.Seen = durationMs > 0 &&
           static_cast<double>(positionMs) >= kSeenShare * static_cast<double>(durationMs);
  p.UpdatedAt = nowSeconds();
  // One statement, so that two tabs saving at once still leave one row. Once seen, a film stays
  // seen.
  TRY(db.Exec(
      "INSERT INTO watch_positions (user_film, user_id, film_id, position_ms, duration_ms, seen,"
      " updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (user_film) DO UPDATE SET"
      " position_ms = excluded.position_ms, duration_ms = excluded.duration_ms,"
      " seen = MAX(seen, excluded.seen), updated_at = excluded.updated_at",
      {db::Value(p.Key), db::Value(userID), db::Value(filmID), db::Value(positionMs),
       db::Value(durationMs), db::Value(std::int64_t{p.Seen ? 1 : 0}), db::Value(p.UpdatedAt)}));
  // Read back instead of returning p, because the row's seen may differ from p.Seen: a seen film
  // saved again at 30000 of 600000 has p.Seen false but comes back seen.
  return FindPosition(db, userID, filmID);
}

Result<WatchPosition> FindPosition(db::Db& db, std::int64_t userID, std::int64_t filmID) {
  return db::First<WatchPosition>(db, "user_film = ?", {db::Value(keyOf(userID, filmID))});
}

Result<std::vector<InProgressFilm>> InProgress(db::Db& db, std::int64_t userID,
                                               std::int64_t limit) {
  // Tests the place and not the seen column, so a seen film started again is listed. The limits
  // are those of resumeData, to be changed together; a film of unknown length passes on its place
  // alone. The join drops places whose film is no longer in metadata_items.
  return db::Raw<InProgressFilm>(
      db,
      "SELECT w.film_id AS film_id, m.title AS title, m.user_thumb_url AS poster_path,"
      " w.position_ms AS position_ms, w.duration_ms AS duration_ms"
      " FROM watch_positions w JOIN metadata_items m ON m.id = w.film_id"
      " WHERE w.user_id = ? AND w.position_ms >= ? AND"
      " (w.duration_ms = 0 OR w.position_ms < w.duration_ms * ?)"
      " ORDER BY w.updated_at DESC, w.id DESC LIMIT ?",
      {db::Value(userID), db::Value(kMinResumeMs), db::Value(kSeenShare), db::Value(limit)});
}

}  // namespace media
