/*
 * Raises the one-row counter inside the database itself: a trigger for every pairing of a watched
 * table with a kind of write adds to n. The reader hands that number to the cache in the header,
 * which only tests it for equality, so how far it jumps does not matter. KeyOf builds the text
 * under which one query's result is kept.
 */
#include "library/library_changes.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>

namespace library {
namespace {

// The tables a listing, a count or the genres read.
constexpr std::array<std::string_view, 7> kWatched = {
    "metadata_items", "media_items", "film_states", "film_details",
    "film_genres",    "film_cast",   "media_parts"};
constexpr std::array<std::string_view, 3> kWrites = {"INSERT", "UPDATE", "DELETE"};

}  // namespace

Status InstallLibraryChanges(db::Db& db) {
  return db::InTransaction(db, [](db::Db& tx) -> Status {
    TRY(
        tx.Exec("CREATE TABLE IF NOT EXISTS library_changes (id INTEGER PRIMARY KEY CHECK (id = 1),"
                " n INTEGER NOT NULL)"));
    // OR IGNORE leaves an existing row alone, so running this again at a later start does not
    // reset n.
    TRY(tx.Exec("INSERT OR IGNORE INTO library_changes (id, n) VALUES (1, 0)"));
    for (const std::string_view table : kWatched) {
      for (const std::string_view write : kWrites) {
        // IF NOT EXISTS goes by this name, "library_changes_film_cast_INSERT" for instance, so a
        // trigger already there keeps its old body even if the SQL below is changed.
        const std::string name = "library_changes_" + std::string(table) + "_" + std::string(write);
        TRY(tx.Exec("CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + std::string(write) +
                    " ON " + std::string(table) +
                    " BEGIN UPDATE library_changes SET n = n + 1 WHERE id = 1; END"));
      }
    }
    return {};
  });
}

std::optional<std::int64_t> LibraryChanges(db::Db& db) {
  if (db.InsideTransaction()) return std::nullopt;
  auto n = db::CountOf(db, "SELECT n AS count FROM library_changes WHERE id = 1");
  if (!n) return std::nullopt;
  return *n;
}

// Each argument adds a separator, a type letter and its value: "q" with the text "ab" and the
// integer 1 gives "q", \x1f, "s2:ab", \x1f, "i1".
std::string KeyOf(std::string_view sql, const db::Args& args) {
  std::string key(sql);
  for (const db::Value& arg : args) {
    key += '\x1f';
    std::visit(
        [&key](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            key += "n";
          } else if constexpr (std::is_same_v<V, std::string>) {
            key += "s" + std::to_string(v.size()) + ":" + v;  // its length: no text ends it early
          } else if constexpr (std::is_same_v<V, double>) {
            // Seventeen significant digits tell any two different doubles apart.
            char text[32];
            std::snprintf(text, sizeof text, "d%.17g", v);
            key += text;
          } else {
            key += "i" + std::to_string(v);
          }
        },
        arg);
  }
  return key;
}

}  // namespace library
