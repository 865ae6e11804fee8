/*
 * Keeps one row of folded text per film in an FTS5 table and turns a typed search into conditions
 * on that table. The functions that write films read them through kRowsSQL and build their text in
 * bodyOf, so a film indexed alone and one indexed by a full rebuild get the same text.
 * SearchCondition takes in new films first, folds the search, then puts each word either in
 * `match` or in `where` with its arguments. The table has to exist before the rest can work;
 * SyncSearchIndex creates it before counting.
 */
#include "library/film_search.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "library/scan_internal.h"
#include "platform/textfold/textfold.h"

namespace library {
namespace {

// What the index holds of one item, as its query reads it.
struct SearchRow {
  std::int64_t id = 0;
  std::string title;
  std::string originalTitle;
  std::string releaseDate;
  std::string director;
  std::string cast;
};

// Takes a single number; a query read through it must name its column "n".
struct CountRow {
  std::int64_t n = 0;
};

}  // namespace
}  // namespace library

namespace record {

template <>
struct Table<library::SearchRow> {
  using R = library::SearchRow;
  static constexpr std::string_view kName = "";  // a view: read, never stored
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::id),
                 Col("title", "Title", &R::title),
                 Col("original_title", "OriginalTitle", &R::originalTitle),
                 Col("release_date", "ReleaseDate", &R::releaseDate),
                 Col("director", "Director", &R::director),
                 Col("cast", "Cast", &R::cast)};
};

template <>
struct Table<library::CountRow> {
  using R = library::CountRow;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("n", "N", &R::n)};
};

}  // namespace record

namespace library {
namespace {

constexpr std::string_view kRowsSQL =
    "SELECT m.id AS id, m.title AS title, m.original_title AS original_title,"
    " m.release_date AS release_date, COALESCE(d.director, '') AS director,"
    " COALESCE((SELECT group_concat(c.name, ' ') FROM film_cast c WHERE c.tmdb_id = d.tmdb_id),"
    " '') AS cast FROM metadata_items m LEFT JOIN film_details d"
    " ON m.guid LIKE 'tmdb://%' AND d.tmdb_id = CAST(substr(m.guid, 8) AS INTEGER)"
    " WHERE m.metadata_type = 1";

// The line break after each part keeps a typed word from matching across two fields: titles "Up"
// and "Up" give "up\nup\n", in which "upup" is not found. Words are cut at whitespace, so none can
// hold the break itself.
std::string bodyOf(const SearchRow& row) {
  std::string body;
  for (const std::string* part : {&row.title, &row.originalTitle, &row.director, &row.cast}) {
    textfold::AppendForSearch(*part, body);
    body += '\n';
  }
  body += yearOfDate(row.releaseDate);
  return body;
}

// Deletes first because a rowid can be held only once. Deleting one that is absent changes
// nothing, so new and changed films take the same path.
Status write(db::Db& db, const SearchRow& row) {
  TRY(db.Exec("DELETE FROM film_search WHERE rowid = ?", {db::Value(row.id)}));
  TRY(db.Exec("INSERT INTO film_search (rowid, body) VALUES (?, ?)",
              {db::Value(row.id), db::Value(bodyOf(row))}));
  return {};
}

// Gives -1 for a failed read or an empty result, a value that COUNT cannot return.
std::int64_t countOf(db::Db& db, std::string_view sql) {
  const auto rows = db::Raw<CountRow>(db, sql, {});
  return rows && !rows->empty() ? rows->front().n : -1;
}

// A GLOB pattern's literal text: its special characters in brackets.
std::string globEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "a[b" becomes "a[[]b". A lone "]" is already literal in GLOB and needs no brackets.
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the pattern (with "?" standing for one letter) keeps three letters in a row.
bool keepsThreeInARow(std::string_view form) {
  std::size_t run = 0;
  for (char c : form) {
    // "am?lie" starts again at the "?" and reaches three at its last letter; "am?ie" never gets
    // past two.
    run = c == '?' ? 0 : run + 1;
    if (run >= 3) return true;
  }
  return false;
}

// The added space closes the last word. Repeats are dropped and the typed order is kept: "heat
// heat 1995" gives "heat" and "1995".
std::vector<std::string> wordsOf(const std::string& folded) {
  std::vector<std::string> words;
  std::string word;
  for (char c : folded + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
        words.push_back(word);
      }
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// Guards TypoForms, which edits single bytes and would cut a longer UTF-8 character apart.
bool isASCII(std::string_view word) {
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Status EnsureSearchIndex(db::Db& db) {
  TRY(db.Exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS film_search USING fts5(body, tokenize='trigram')"));
  return {};
}

// An item that still exists but is no longer of type 1 also reads as gone and loses its row.
Status IndexFilm(db::Db& db, std::int64_t metadataID) {
  const auto rows =
      TRY(db::Raw<SearchRow>(db, std::string(kRowsSQL) + " AND m.id = ?", {db::Value(metadataID)}));
  if (rows.empty()) return UnindexFilm(db, metadataID);
  return write(db, rows.front());
}

Status IndexFilmsOf(db::Db& db, std::int64_t tmdbID) {
  const auto rows = TRY(db::Raw<SearchRow>(db, std::string(kRowsSQL) + " AND m.guid = ?",
                                           {db::Value("tmdb://" + std::to_string(tmdbID))}));
  for (const SearchRow& row : rows) TRY(write(db, row));
  return {};
}

Status UnindexFilm(db::Db& db, std::int64_t metadataID) {
  TRY(db.Exec("DELETE FROM film_search WHERE rowid = ?", {db::Value(metadataID)}));
  return {};
}

Status SyncSearchIndex(db::Db& db) {
  TRY(EnsureSearchIndex(db));
  const std::int64_t films =
      countOf(db, "SELECT COUNT(*) AS n FROM metadata_items WHERE metadata_type = 1");
  const std::int64_t indexed = countOf(db, "SELECT COUNT(*) AS n FROM film_search");
  // Equal counts end the work here, so a changed text has to come in through IndexFilm or
  // IndexFilmsOf.
  if (films == indexed) return {};
  // One transaction, so that a failure halfway brings the old index back instead of leaving part
  // of a new one.
  return db::InTransaction(db, [](db::Db& tx) -> Status {
    TRY(tx.Exec("DELETE FROM film_search"));
    for (const SearchRow& row : TRY(db::Raw<SearchRow>(tx, kRowsSQL, {}))) {
      TRY(tx.Exec("INSERT INTO film_search (rowid, body) VALUES (?, ?)",
                  {db::Value(row.id), db::Value(bodyOf(row))}));
    }
    return {};
  });
}

// A word of n letters gives at most 4n forms: n + 1 with a letter missing, n with one dropped, n
// with one wrong and n - 1 swapped. Each becomes one GLOB in SearchCondition.
std::vector<std::string> TypoForms(std::string_view word) {
  std::vector<std::string> forms;
  const auto add = [&](std::string form) {
    // Swapping equal letters gives the word back, and dropping either "m" of "ammelie" gives
    // "amelie" twice; both repeats stop here.
    if (form != word && keepsThreeInARow(form) &&
        std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  const std::string w(word);
  for (std::size_t i = 0; i <= w.size(); ++i) {
    add(w.substr(0, i) + "?" + w.substr(i));  // a letter missing
    if (i == w.size()) break;
    add(w.substr(0, i) + w.substr(i + 1));        // one too many
    add(w.substr(0, i) + "?" + w.substr(i + 1));  // one wrong
    if (i + 1 < w.size()) {
      add(w.substr(0, i) + w[i + 1] + w[i] + w.substr(i + 2));  // two swapped
    }
  }
  return forms;
}

Status CatchUpSearchIndex(db::Db& db) {
  // An empty index gives 0, so every film with a positive id counts as newer.
  const std::int64_t last = countOf(
      db, "SELECT COALESCE((SELECT rowid FROM film_search ORDER BY rowid DESC LIMIT 1), 0) AS n");
  if (last < 0) return Fail(ErrorCode::Internal, "film_search cannot be read");
  const auto rows =
      TRY(db::Raw<SearchRow>(db, std::string(kRowsSQL) + " AND m.id > ?", {db::Value(last)}));
  // With nothing new, a search opens no transaction.
  if (rows.empty()) return {};
  return db::InTransaction(db, [&](db::Db& tx) -> Status {
    for (const SearchRow& row : rows) TRY(write(tx, row));
    return {};
  });
}

Result<SearchTerms> SearchCondition(db::Db& db, std::string_view search) {
  SearchTerms terms;
  if (search.find_first_not_of(" \t") == std::string_view::npos) return terms;
  TRY(CatchUpSearchIndex(db));
  for (const std::string& word : wordsOf(textfold::ForSearch(search))) {
    if (word.size() < 3) {  // the index knows no shorter text: a scan of the texts
      // instr compares plain text, so the word needs no quoting or escaping.
      terms.where += " AND m.id IN (SELECT rowid FROM film_search WHERE instr(body, ?) > 0)";
      terms.args.emplace_back(word);
      continue;
    }
    // Quotes make the word an FTS5 string, so that AND, * or - in it is text and not syntax. A
    // quote inside is doubled: a"b becomes "a""b".
    const std::string phrase = "\"" + [&] {
      std::string quoted;
      for (char c : word) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      return quoted;
    }() + "\"";
    const auto found = TRY(db::Raw<CountRow>(
        db,
        "SELECT COUNT(*) AS n FROM (SELECT rowid FROM film_search WHERE film_search MATCH ?"
        " LIMIT 1)",
        {phrase}));
    // A word that may not be tried with a typo stays in `match` even when found nowhere, and the
    // search then finds nothing. A typed "?" is among these because TypoForms uses that character
    // as its wildcard.
    if ((!found.empty() && found.front().n > 0) || word.size() < 4 || !isASCII(word) ||
        word.find('?') != std::string::npos) {
      terms.match += (terms.match.empty() ? "" : " AND ") + phrase;
      continue;
    }
    // Found nowhere as typed: one typo allowed.
    std::string typos;
    // "amlie" gives, among others, "*am?lie*", which finds "amelie". UNION lets one form suffice,
    // while the words themselves are joined by AND. The arguments are added in the order of the
    // "?" marks in `where`.
    for (const std::string& form : TypoForms(word)) {
      std::string pattern = "*";
      for (char c : form) pattern += c == '?' ? std::string("?") : globEscaped(std::string(1, c));
      pattern += "*";
      typos += typos.empty() ? "" : " UNION ";
      typos += "SELECT rowid FROM film_search WHERE body GLOB ?";
      terms.args.emplace_back(pattern);
    }
    terms.where += typos.empty() ? " AND 0" : " AND m.id IN (" + typos + ")";
  }
  return terms;
}

}  // namespace library
