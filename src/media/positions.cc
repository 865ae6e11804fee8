#include "media/positions.h"

#include <chrono>

namespace media {
namespace {

std::string keyOf(std::int64_t userID, std::int64_t filmID) {
  return std::to_string(userID) + ":" + std::to_string(filmID);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::int64_t> UserOfSession(db::Db& db, const std::string& sid) {
  if (sid.empty()) return Fail(ErrorCode::Unauthorized, "no session");
  db::Statement st = TRY(db.Prepare(
      "SELECT s.user_id FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ?"));
  TRY(st.Bind(1, db::Value(sid)));
  if (!TRY(st.Step())) return Fail(ErrorCode::Unauthorized, "no session");
  return st.Int64(0);
}

Result<WatchPosition> SavePosition(db::Db& db, std::int64_t userID, std::int64_t filmID,
                                   std::int64_t positionMs, std::int64_t durationMs) {
  WatchPosition p;
  p.Key = keyOf(userID, filmID);
  p.UserID = userID;
  p.FilmID = filmID;
  p.PositionMs = positionMs;
  p.DurationMs = durationMs;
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
  return FindPosition(db, userID, filmID);
}

Result<WatchPosition> FindPosition(db::Db& db, std::int64_t userID, std::int64_t filmID) {
  return db::First<WatchPosition>(db, "user_film = ?", {db::Value(keyOf(userID, filmID))});
}

Result<std::vector<InProgressFilm>> InProgress(db::Db& db, std::int64_t userID,
                                               std::int64_t limit) {
  db::Statement st =
      TRY(db.Prepare("SELECT w.film_id, m.title, m.user_thumb_url, w.position_ms, w.duration_ms"
                     " FROM watch_positions w JOIN metadata_items m ON m.id = w.film_id"
                     " WHERE w.user_id = ? AND w.position_ms >= ? AND"
                     " (w.duration_ms = 0 OR w.position_ms < w.duration_ms * ?)"
                     " ORDER BY w.updated_at DESC, w.id DESC LIMIT ?"));
  TRY(st.BindAll(
      {db::Value(userID), db::Value(kMinResumeMs), db::Value(kSeenShare), db::Value(limit)}));
  std::vector<InProgressFilm> films;
  while (TRY(st.Step())) {
    films.push_back({st.Int64(0), st.Text(1), st.Text(2), st.Int64(3), st.Int64(4)});
  }
  return films;
}

}  // namespace media
