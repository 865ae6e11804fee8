// db_impl: the templates behind db.h's record operations. Include db/db.h, not this file.
#pragma once

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/timefmt/timefmt.h"

namespace db {
namespace detail {

// `name` quoted as an identifier: columns such as "index" are keywords.
inline std::string Quote(std::string_view name) {
  // A backtick inside the name is doubled, as SQL asks within backtick quotes: a`b becomes `a``b`.
  // Without that the name would end the identifier early and its rest would be read as SQL.
  std::string out = "`";
  for (const char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

// What Delete gives for a zero key or a type with no primary key, and DeleteWhere for an empty
// condition: neither ever runs a DELETE without WHERE.
Error WhereRequired();
// FirstOf gives this when the query succeeds but yields no row, so callers can tell it from a
// failed query.
Error NotFoundError();

// The types are compared exactly, so a field type not named here, even another integer width,
// falls through to "text". A new field type needs a branch here as well as in ToValue and
// FromColumn.
template <class M>
constexpr std::string_view SqlType() {
  if constexpr (std::is_same_v<M, bool>) {
    return "numeric";
  } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::int64_t>) {
    return "integer";
  } else if constexpr (std::is_same_v<M, double>) {
    return "real";
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    return "datetime";
  } else {
    return "text";
  }
}

// A field's value as it is bound. An unsigned value past the signed range cannot be stored.
template <class M>
Result<Value> ToValue(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return Value(std::int64_t{v ? 1 : 0});
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    // 9223372036854775807 still binds; one more is refused here, where the cast below would turn
    // it into a negative number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(ErrorCode::Invalid, "uint64 values with high bit set are not supported");
    }
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    // A zero time is stored as NULL, and FromColumn turns NULL back into a zero time, so the two
    // must change together.
    if (v.IsZero()) return Value(nullptr);
    return Value(timefmt::FormatDB(v));
  } else {  // std::int64_t, double and std::string are bound as they are
    return Value(v);
  }
}

// Reads result column `col` into a field. NULL gives the zero value.
template <class M>
Status FromColumn(const Statement& st, int col, M& out) {
  if constexpr (std::is_same_v<M, bool>) {
    out = st.Int64(col) != 0;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    out = static_cast<std::uint64_t>(st.Int64(col));
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    out = st.Int64(col);
  } else if constexpr (std::is_same_v<M, double>) {
    out = st.Double(col);
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    // NULL and empty text both mean "no time". Text that is present but does not parse is an
    // error, so a damaged value is not mistaken for an unset one.
    const std::string text = st.IsNull(col) ? "" : st.Text(col);
    if (text.empty()) {
      out = timefmt::Time{};
      return {};
    }
    auto t = timefmt::ParseDB(text);
    if (!t) return Fail(ErrorCode::Internal, "sql: cannot scan \"" + text + "\" into a time");
    out = *t;
  } else {
    out = st.Text(col);
  }
  return {};
}

// Sets a field from a bound-style value (used to fill records from conditions and assignments).
template <class M>
void FromValue(const Value& v, M& out) {
  // The field keeps its old value when `v` holds an alternative that does not fit it, or text that
  // is not a time: nothing is reported to the caller.
  if constexpr (std::is_same_v<M, std::string>) {
    if (const auto* s = std::get_if<std::string>(&v)) out = *s;
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (auto t = timefmt::ParseDB(*s)) out = *t;
    }
  } else if constexpr (record::kIsScalar<M>) {
    // A Value holds one alternative at a time, so at most one of these two lines assigns. The
    // number is converted to the field's type: a double of 2.7 put into an integer field becomes
    // 2.
    if (const auto* i = std::get_if<std::int64_t>(&v)) out = static_cast<M>(*i);
    if (const auto* d = std::get_if<double>(&v)) out = static_cast<M>(*d);
  }
}

// The index of the result column named `column` (exact name first, then in any letter case),
// -1 when there is none.
int ColumnNamed(const Statement& st, std::string_view column);

// A described record that a field holds: its columns are read into it as if they were the
// holder's own (a view record made of a card and a few joined columns).
template <class M>
constexpr bool kNested = record::Described<M> && !record::kIsScalar<M>;

// The one number of CountOf's query, by its name.
struct Counted {
  std::int64_t count = 0;
};

}  // namespace detail
}  // namespace db

namespace record {
// This description lets Counted be read like any other record. Its column name has to match the
// alias in Count's SQL, "count(*) AS count", since results are matched by name.
template <>
struct Table<db::detail::Counted> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("count", "Count", &db::detail::Counted::count)};
};
}  // namespace record

namespace db {
namespace detail {

// For each stored field of T, nested records' fields in their place, the index of the result
// column that holds it (-1: none, the field keeps its zero value).
template <record::Described T>
void AppendColumnMap(const Statement& st, std::vector<int>& map) {
  record::ForEachField<T>([&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::Type;
    // A nested record adds one entry for each of its own stored fields and none for itself. For a
    // record holding a card (id, title), then note and total, a result with columns note, total,
    // title, id gives the map {3, 2, 0, 1}.
    if constexpr (kNested<M>) {
      AppendColumnMap<M>(st, map);
    } else if (field.Stored()) {
      map.push_back(ColumnNamed(st, field.column));
    }
  });
}

// Built once per statement, so names are looked up once and not again for each row.
template <record::Described T>
std::vector<int> ColumnMap(const Statement& st) {
  std::vector<int> map;
  AppendColumnMap<T>(st, map);
  return map;
}

// Reads the row into `rec` by the map; `next` walks the map in AppendColumnMap's order.
template <record::Described T>
Status ReadFields(const Statement& st, const std::vector<int>& map, std::size_t& next, T& rec) {
  Status status;
  record::ForEachField<T>([&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::Type;
    // The walk over the fields goes on after a failure, so the remaining fields are skipped here;
    // otherwise a later success would overwrite the error.
    if (!status) return;
    if constexpr (kNested<M>) {
      // `next` is shared by reference: the nested call uses up its own entries and leaves `next`
      // at the holder's following field.
      status = ReadFields(st, map, next, rec.*(field.member));
    } else if (field.Stored()) {
      // The entry is consumed even when it is -1. Advancing only for columns that were found would
      // shift every later field onto its neighbour's column.
      const int column = map[next++];
      if (column >= 0) status = FromColumn(st, column, rec.*(field.member));
    }
  });
  return status;
}

// Starts again at the head of the map, which must have been built for the same T and the same
// statement.
template <record::Described T>
Status ReadRow(const Statement& st, const std::vector<int>& map, T& rec) {
  std::size_t next = 0;
  return ReadFields(st, map, next, rec);
}

// Runs the statement to its end and collects every row. The first failure, in any step or field,
// is returned in place of the rows read so far.
template <record::Described T>
Result<std::vector<T>> Query(Db& db, std::string_view sql, const Args& args,
                             std::stop_token stop = {}) {
  Statement st = TRY(db.Prepare(sql));
  st.SetStop(std::move(stop));
  TRY(st.BindAll(args));
  std::vector<T> rows;
  const auto map = ColumnMap<T>(st);
  while (TRY(st.Step())) {
    // A fresh record for each row: a field with no column keeps its zero value, not what the
    // previous row held.
    T rec{};
    TRY(ReadRow<T>(st, map, rec));
    rows.push_back(std::move(rec));
  }
  return rows;
}

// The star is enough because columns are matched by name: their order in the table does not
// matter, and one that T does not describe is ignored.
template <record::Stored T>
std::string SelectFrom() {
  return "SELECT * FROM " + Quote(record::TableName<T>());
}

template <record::Stored T>
std::string PrimaryKeyColumn() {
  std::string name;
  record::WithPrimaryKey<T>([&](const auto& f) { name = std::string(f.column); });
  return name;
}

// Holds NULL when the key is zero, which is what HasZeroKey tests for. A key that ToValue refuses,
// such as a uint64 past the signed range, also leaves NULL.
template <record::Stored T>
Value PrimaryKeyValue(const T& rec) {
  Value v;
  record::WithPrimaryKey<T>([&](const auto& f) {
    if (!record::IsZero(rec.*(f.member))) {
      auto bound = ToValue(rec.*(f.member));
      if (bound) v = *bound;
    }
  });
  return v;
}

// The condition goes into the text as it stands; values belong in the bound arguments, behind "?"
// marks.
inline std::string WithWhere(std::string sql, std::string_view condition) {
  if (!condition.empty()) {
    sql += " WHERE ";
    sql += condition;
  }
  return sql;
}

// The primary key decides which row is first: for a table films with key id and the condition
// "title = ?", the text ends in " WHERE title = ? ORDER BY `films`.`id` LIMIT 1". Without a
// primary key there is no ORDER BY, and the database picks the row.
template <record::Stored T>
std::string FirstSQL(std::string_view condition, bool descending = false) {
  std::string sql = WithWhere(SelectFrom<T>(), condition);
  if constexpr (record::HasPrimaryKey<T>()) {
    sql += " ORDER BY " + Quote(record::TableName<T>()) + "." + Quote(PrimaryKeyColumn<T>());
    if (descending) sql += " DESC";
  }
  return sql + " LIMIT 1";
}

// Takes a single step and reads that row only; further rows of `sql` are never fetched.
template <record::Stored T>
Result<T> FirstOf(Db& db, const std::string& sql, const Args& args, std::stop_token stop = {}) {
  Statement st = TRY(db.Prepare(sql));
  st.SetStop(std::move(stop));
  TRY(st.BindAll(args));
  const auto map = ColumnMap<T>(st);
  if (!TRY(st.Step())) {
    st.NoteError("record not found");
    return NotFoundError();
  }
  T rec{};
  TRY(ReadRow<T>(st, map, rec));
  return rec;
}

// Sets the automatic times before an insert: both when zero.
template <record::Stored T>
void StampCreate(T& rec) {
  // Read once, so the creation and update times set by one insert are equal. A time the caller has
  // already set is kept.
  const timefmt::Time now = timefmt::Time::Now();
  record::ForEachField<T>([&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::Type;
    if constexpr (std::is_same_v<M, timefmt::Time>) {
      if (field.Has(record::kAutoCreateTime | record::kAutoUpdateTime) &&
          (rec.*(field.member)).IsZero()) {
        rec.*(field.member) = now;
      }
    }
  });
}

// Before an update: UpdatedAt is now.
template <record::Stored T>
void StampUpdate(T& rec) {
  const timefmt::Time now = timefmt::Time::Now();
  record::ForEachField<T>([&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::Type;
    // The test is made at compile time because the assignment below would not compile for fields
    // of other types.
    if constexpr (std::is_same_v<M, timefmt::Time>) {
      if (field.Has(record::kAutoUpdateTime)) rec.*(field.member) = now;
    }
  });
}

// The key the database assigns: a zero autoincrement key is left out of the insert.
template <class Field, class T>
bool AssignedKey(const Field& field, const T& rec) {
  // InsertRow asks this twice: before the insert to leave the key out, and after it to find the
  // field that takes the new id. The key must stay zero in between.
  return field.Has(record::kPrimaryKey) && field.Has(record::kAutoIncrement) &&
         record::IsZero(rec.*(field.member));
}

template <record::Stored T>
Status InsertRow(Db& db, T& rec, std::string_view conflict = "", std::stop_token stop = {}) {
  std::string cols, marks;
  Args args;
  Status status;
  record::ForEachField<T>([&](const auto& field) {
    // An explicit, nonzero autoincrement key is not skipped: it is inserted as given.
    if (!status || !field.Stored() || AssignedKey(field, rec)) return;
    auto v = ToValue(rec.*(field.member));
    if (!v) {
      status = std::move(v).error();
      return;
    }
    // Column, mark and argument are added together, so the nth "?" always belongs to the nth
    // column: two fields a and b give "`a`,`b`" and "?,?" with two arguments.
    cols += (cols.empty() ? "" : ",") + Quote(field.column);
    marks += marks.empty() ? "?" : ",?";
    args.push_back(std::move(*v));
  });
  TRY(status);
  std::string sql = "INSERT INTO " + Quote(record::TableName<T>());
  // No columns are left when the record's only stored field is a key the database assigns. An
  // empty "() VALUES ()" is not valid SQLite, hence the other form.
  sql += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  // Added as it stands with no space before it, so the clause must bring its own.
  sql += conflict;
  Statement st = TRY(db.Prepare(sql));
  st.SetStop(std::move(stop));
  TRY(st.BindAll(args));
  TRY(st.Step());
  // Read before this connection can run another insert, which would replace the id.
  const std::int64_t id = st.LastInsertID();
  record::ForEachField<T>([&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::Type;
    if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint64_t>) {
      if (AssignedKey(field, rec)) rec.*(field.member) = static_cast<M>(id);
    }
  });
  return {};
}

// Writes every non-key column of the row with the record's key; gives the rows changed.
template <record::Stored T>
Result<std::int64_t> UpdateRow(Db& db, const T& rec, std::stop_token stop = {}) {
  std::string sets;
  Args args;
  Status status;
  record::ForEachField<T>([&](const auto& field) {
    // The key is left out of SET because it picks the row in WHERE.
    if (!status || !field.Stored() || field.Has(record::kPrimaryKey)) return;
    auto v = ToValue(rec.*(field.member));
    if (!v) {
      status = std::move(v).error();
      return;
    }
    sets += (sets.empty() ? "" : ",") + Quote(field.column) + "=?";
    args.push_back(std::move(*v));
  });
  TRY(status);
  // A record with nothing but its key has nothing to set: no statement is run, and the count is 0.
  if (sets.empty()) return std::int64_t{0};
  // The key goes last because its mark does: "SET `a`=?,`b`=? WHERE `id` = ?" takes a, b, id in
  // that order.
  args.push_back(PrimaryKeyValue(rec));
  return db.Exec("UPDATE " + Quote(record::TableName<T>()) + " SET " + sets + " WHERE " +
                     Quote(PrimaryKeyColumn<T>()) + " = ?",
                 args, std::move(stop));
}

template <record::Stored T>
bool HasZeroKey(const T& rec) {
  return std::holds_alternative<std::nullptr_t>(PrimaryKeyValue(rec));
}

}  // namespace detail

// Describes the table from the record's fields, in field order. A string key is never marked as
// autoincrement, even when its field has that flag.
template <record::Stored T>
TableSchema SchemaOf() {
  TableSchema schema{std::string(record::TableName<T>()), {}};
  record::ForEachField<T>([&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::Type;
    if (!field.Stored()) return;
    schema.columns.push_back(
        ColumnSchema{std::string(field.column), std::string(detail::SqlType<M>()),
                     field.Has(record::kPrimaryKey),
                     field.Has(record::kPrimaryKey) && field.Has(record::kAutoIncrement) &&
                         !std::is_same_v<M, std::string>,
                     std::string(field.unique), std::string(field.index)});
  });
  return schema;
}

template <record::Stored T>
Result<std::vector<T>> FindAll(Db& db, std::string_view orderBy) {
  // The empty condition makes WithWhere add no WHERE, so every row is read.
  return FindWhere<T>(db, "", {}, orderBy);
}

template <record::Stored T>
Result<std::vector<T>> FindWhere(Db& db, std::string_view condition, const Args& args,
                                 std::string_view orderBy) {
  std::string sql = detail::WithWhere(detail::SelectFrom<T>(), condition);
  // Put into the text unquoted, so it may carry a direction or several columns; a column named
  // like a keyword must already be quoted by the caller.
  if (!orderBy.empty()) sql += " ORDER BY " + std::string(orderBy);
  return detail::Query<T>(db, sql, args);
}

template <record::Stored T>
Result<T> First(Db& db, std::string_view condition, const Args& args) {
  return detail::FirstOf<T>(db, detail::FirstSQL<T>(condition), args);
}

template <record::Stored T>
Status Create(Db& db, T& record) {
  return InTransaction(db, [&](Db& tx) -> Status {
    // Times and key are set on a copy, so a failed insert leaves the caller's record as it was,
    // with its key still zero for another try.
    T staged = record;
    detail::StampCreate(staged);
    TRY(detail::InsertRow(tx, staged));
    record = std::move(staged);
    return {};
  });
}

template <record::Stored T>
Status Save(Db& db, T& record) {
  // The parameter shares its name with the namespace, but a name before "::" is looked up among
  // namespaces and types only, so record:: still means the namespace.
  if constexpr (!record::HasPrimaryKey<T>()) {
    return Create(db, record);
  } else {
    // A zero key names no row: it would be bound as NULL, and "= NULL" matches nothing.
    if (detail::HasZeroKey(record)) return Create(db, record);
    return InTransaction(db, [&](Db& tx) -> Status {
      T staged = record;
      detail::StampUpdate(staged);
      const std::int64_t changed = TRY(detail::UpdateRow(tx, staged));
      // No row has this key, so the record is inserted under the key it carries. StampCreate then
      // fills only times that are still zero; the update time set just above stays. Both
      // statements share one transaction.
      if (changed == 0) {
        detail::StampCreate(staged);
        TRY(detail::InsertRow(tx, staged));
      }
      record = std::move(staged);
      return {};
    });
  }
}

template <record::Stored T>
Result<std::int64_t> Delete(Db& db, const T& record) {
  if constexpr (!record::HasPrimaryKey<T>()) {
    (void)db;
    (void)record;
    return detail::WhereRequired();
  } else {
    // PrimaryKeyValue would give NULL here, and the delete would quietly match no row; the caller
    // gets an error instead.
    if (detail::HasZeroKey(record)) return detail::WhereRequired();
    return DeleteWhere<T>(db, detail::Quote(detail::PrimaryKeyColumn<T>()) + " = ?",
                          {detail::PrimaryKeyValue(record)});
  }
}

template <record::Stored T>
Result<std::int64_t> DeleteWhere(Db& db, std::string_view condition, const Args& args) {
  // WithWhere would drop an empty condition, and the statement would then clear the whole table.
  if (condition.empty()) return detail::WhereRequired();
  // Kept outside the lambda because the transaction's body returns only a Status; it is handed out
  // once InTransaction has succeeded.
  std::int64_t deleted = 0;
  TRY(InTransaction(db, [&](Db& tx) -> Status {
    deleted = TRY(tx.Exec(
        detail::WithWhere("DELETE FROM " + detail::Quote(record::TableName<T>()), condition),
        args));
    return {};
  }));
  return deleted;
}

template <record::Stored T>
Result<std::int64_t> Count(Db& db, std::string_view condition, const Args& args) {
  return CountOf(
      db,
      detail::WithWhere("SELECT count(*) AS count FROM " + detail::Quote(record::TableName<T>()),
                        condition),
      args);
}

// Asks only for a described record, not a stored one, so a view over joined tables can be read
// without having a table of its own.
template <record::Described T>
Result<std::vector<T>> Raw(Db& db, std::string_view sql, const Args& args) {
  return detail::Query<T>(db, sql, args);
}

}  // namespace db
