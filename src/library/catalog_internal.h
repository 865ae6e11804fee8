// catalog_internal: what the catalog's files share. Private to the library unit.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "library/records.h"
#include "platform/result.h"

namespace library {

// The condition that keeps, of the items "m" matched to one TMDB id, the first only: the item that
// stands for its film in a listing (see regroupFilm).
inline constexpr std::string_view kFirstOfFilm =
    "m.id NOT IN (SELECT metadata_item_id FROM film_states WHERE second = 1)";

// The metadata items of the film that item `id` belongs to, the lowest first; NotFound when no
// film has that item.
Result<std::vector<std::int64_t>> itemsOfFilm(db::Db& db, std::int64_t id);

// The match state of item `id` (not pinned, not weak when none was stored).
Result<FilmState> stateOf(db::Db& db, std::int64_t id);

}  // namespace library
