// positions: where each person stopped in each film. A position past kSeenShare of the film's
// length marks the film seen (and is kept as it is: a seen film starts again from the start).
//   UserOfSession  the user id of a live login session (the guard's "sid").
//   SavePosition   keeps a person's place in one film (one row per person and film).
//   FindPosition   that place; NotFound when none is kept.
//   InProgress     a person's films started and not seen, the most recent first.
// Threads: stateless over the Db.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "media/records.h"
#include "platform/result.h"

namespace media {

inline constexpr double kSeenShare = 0.9;
// Under this, a place is not worth offering to resume.
inline constexpr std::int64_t kMinResumeMs = 10000;

Result<std::int64_t> UserOfSession(db::Db& db, const std::string& sid);
Result<WatchPosition> SavePosition(db::Db& db, std::int64_t userID, std::int64_t filmID,
                                   std::int64_t positionMs, std::int64_t durationMs);
Result<WatchPosition> FindPosition(db::Db& db, std::int64_t userID, std::int64_t filmID);

struct InProgressFilm {
  std::int64_t filmID = 0;
  std::string title;
  std::string posterPath;
  std::int64_t positionMs = 0;
  std::int64_t durationMs = 0;
};
Result<std::vector<InProgressFilm>> InProgress(db::Db& db, std::int64_t userID, std::int64_t limit);

}  // namespace media
