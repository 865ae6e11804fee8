// film_search: the library's search index, an FTS5 table with the trigram tokenizer
// ("film_search", rowid = the metadata item's id) whose one column holds, folded for a search
// that ignores letter case and accents (platform/textfold), the film's title, original title,
// year, director and cast. The scan, a new match and a removal keep it in step; at start the
// Catalog rebuilds it when it holds another number of films than the library.
// A search is cut into words at spaces; every word must be found in a film's text (anywhere in
// it, so "amél" finds "Amélie" while it is typed). A word of four characters or more that is
// found nowhere is looked for again with one typo allowed: a letter missing, one too many, one
// wrong, or two swapped ("amlie", "ammelie", "amalie", "maelie" all find "amelie"), among the
// forms that keep three letters in a row for the index to go on. Words shorter than three
// characters are looked for by a plain scan of the texts.
// Threads: stateless functions over the Db; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace library {

// Creates the index table when missing.
Status EnsureSearchIndex(db::Db& db);
// Writes the text of item `metadataID` again (or removes it when the item is gone).
Status IndexFilm(db::Db& db, std::int64_t metadataID);
// The items of TMDB id `tmdbID`, after its details changed.
Status IndexFilmsOf(db::Db& db, std::int64_t tmdbID);
Status UnindexFilm(db::Db& db, std::int64_t metadataID);
// Rebuilds the whole index when its count of films differs from the library's.
Status SyncSearchIndex(db::Db& db);
// Indexes the items newer than the index's last one: another process (or a connection of a
// test) may have written films, and each search first takes them in. What another process
// changes in films already indexed is seen at the next start.
Status CatchUpSearchIndex(db::Db& db);

// What keeps the items "m" whose text holds `search`: the words found as typed, as one FTS5
// expression that a listing matches on film_search joined by rowid (the index then gives the
// newest films first without reading every match); the words found only with a typo, or too
// short for the index, as conditions of their own.
struct SearchTerms {
  std::string match;  // '"word" AND "other"'; "" when no word is looked for in the index
  std::string where;  // " AND m.id IN (…)" per other word; "" when none
  db::Args args;      // the arguments of `where`, in order
  bool Empty() const { return match.empty() && where.empty(); }
};
Result<SearchTerms> SearchCondition(db::Db& db, std::string_view search);

// The forms of a folded word with one typo (see above), the word itself excluded.
std::vector<std::string> TypoForms(std::string_view word);

}  // namespace library
