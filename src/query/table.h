// table: the generic parts of the typed query layer (see query/query.h): conditions, column
// descriptors and the table object, all built from a record's descriptor.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.h"
#include "models/models.h"

namespace query {

// A piece of WHERE text with its bound values. `column`/`equals` are kept for equality
// conditions, so FirstOrInit can fill a new record from them.
struct Condition {
  std::string sql;
  db::Args args;
  std::string column;
  std::optional<db::Value> equals;
};

struct Ordering {
  std::string sql;
};

// "`col`=?" or "`col`=`col`+?"; `value` is the plain value set, for filling records.
struct Assignment {
  std::string column;
  std::string sql;
  db::Args args;
  std::optional<db::Value> value;
};

namespace detail {

template <auto P>
struct MemberOf;
template <class R, class M, M R::*P>
struct MemberOf<P> {
  using Record = R;
  using Type = M;
};

// The column that the descriptor of R gives the member P ("" when it has none).
template <auto P>
constexpr std::string_view ColumnOf() {
  using R = typename MemberOf<P>::Record;
  std::string_view column;
  record::ForEachField<R>([&](const auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field.member)>, decltype(P)>) {
      if (field.member == P && field.Stored()) column = field.column;
    }
  });
  return column;
}

// A value as it is bound. An unsigned value past the signed range matches no stored key: it is
// bound as text, which the engine never finds equal to an integer.
template <class M>
db::Value Bind(const M& v) {
  if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return db::Value(std::to_string(v));
    }
    return db::Value(static_cast<std::int64_t>(v));
  } else {
    auto bound = db::detail::ToValue(v);
    return bound ? *bound : db::Value(nullptr);
  }
}

std::string JoinList(const std::vector<std::string>& items, std::string_view sep);

}  // namespace detail

// A column by name, for dynamic use (the map from column name to descriptor) and for "*".
class AnyColumn {
 public:
  AnyColumn(std::string table, std::string column)
      : table_(std::move(table)), column_(std::move(column)) {}

  const std::string& TableName() const { return table_; }
  const std::string& ColumnName() const { return column_; }
  // "`users`.`id`", or "`users`.*" for the asterisk.
  std::string Qualified() const {
    return db::detail::Quote(table_) + "." + (column_ == "*" ? "*" : db::detail::Quote(column_));
  }

  Condition Eq(db::Value v) const { return {Qualified() + " = ?", {v}, column_, v}; }
  Condition Neq(db::Value v) const { return compare("<>", std::move(v)); }
  Condition Lt(db::Value v) const { return compare("<", std::move(v)); }
  Condition Lte(db::Value v) const { return compare("<=", std::move(v)); }
  Condition Gt(db::Value v) const { return compare(">", std::move(v)); }
  Condition Gte(db::Value v) const { return compare(">=", std::move(v)); }
  Condition Like(std::string pattern) const { return compare("LIKE", std::move(pattern)); }
  Condition NotLike(std::string pattern) const { return compare("NOT LIKE", std::move(pattern)); }
  Condition In(db::Args values) const { return list("IN", std::move(values)); }
  Condition NotIn(db::Args values) const { return list("NOT IN", std::move(values)); }
  Condition Between(db::Value low, db::Value high) const {
    return {Qualified() + " BETWEEN ? AND ?", {std::move(low), std::move(high)}, "", {}};
  }
  Condition IsNull() const { return {Qualified() + " IS NULL", {}, "", {}}; }
  Condition IsNotNull() const { return {Qualified() + " IS NOT NULL", {}, "", {}}; }
  Ordering Asc() const { return {Qualified() + " ASC"}; }
  Ordering Desc() const { return {Qualified() + " DESC"}; }
  Assignment Value(db::Value v) const {
    return {column_, db::detail::Quote(column_) + "=?", {v}, v};
  }
  Assignment Null() const { return Value(nullptr); }

 private:
  Condition compare(std::string_view op, db::Value v) const {
    return {Qualified() + " " + std::string(op) + " ?", {std::move(v)}, "", {}};
  }
  Condition list(std::string_view op, db::Args values) const {
    if (values.empty()) {  // nothing is in an empty list; everything is outside it
      return {op == "IN" ? "0" : "1", {}, "", {}};
    }
    std::vector<std::string> marks(values.size(), "?");
    return {Qualified() + " " + std::string(op) + " (" + detail::JoinList(marks, ",") + ")",
            std::move(values),
            "",
            {}};
  }

  std::string table_;
  std::string column_;
};

// The descriptor of the column that holds member P (for example &models::User::ID), typed by
// the member's kind. Stateless: its table and column come from the record's descriptor.
template <auto P>
class Column {
 public:
  using Record = typename detail::MemberOf<P>::Record;
  using Type = typename detail::MemberOf<P>::Type;
  static constexpr std::string_view kColumn = detail::ColumnOf<P>();
  static_assert(!kColumn.empty(), "the member has no column");

  static constexpr std::string_view TableName() { return record::TableName<Record>(); }
  static constexpr std::string_view ColumnName() { return kColumn; }
  std::string Qualified() const { return any().Qualified(); }

  Condition Eq(const Type& v) const { return any().Eq(detail::Bind(v)); }
  Condition Neq(const Type& v) const { return any().Neq(detail::Bind(v)); }
  Condition Lt(const Type& v) const { return any().Lt(detail::Bind(v)); }
  Condition Lte(const Type& v) const { return any().Lte(detail::Bind(v)); }
  Condition Gt(const Type& v) const { return any().Gt(detail::Bind(v)); }
  Condition Gte(const Type& v) const { return any().Gte(detail::Bind(v)); }
  Condition In(const std::vector<Type>& values) const { return any().In(bindAll(values)); }
  Condition NotIn(const std::vector<Type>& values) const { return any().NotIn(bindAll(values)); }
  Condition Between(const Type& low, const Type& high) const {
    return any().Between(detail::Bind(low), detail::Bind(high));
  }
  Condition Like(std::string pattern) const requires std::same_as<Type, std::string> {
    return any().Like(std::move(pattern));
  }
  Condition NotLike(std::string pattern) const requires std::same_as<Type, std::string> {
    return any().NotLike(std::move(pattern));
  }
  Condition IsNull() const { return any().IsNull(); }
  Condition IsNotNull() const { return any().IsNotNull(); }
  Ordering Asc() const { return any().Asc(); }
  Ordering Desc() const { return any().Desc(); }

  Assignment Value(const Type& v) const { return any().Value(detail::Bind(v)); }
  Assignment Null() const { return any().Null(); }
  Assignment Add(const Type& v) const requires std::is_arithmetic_v<Type> &&
      (!std::same_as<Type, bool>) {
    return arithmetic("+", v);
  }
  Assignment Sub(const Type& v) const requires std::is_arithmetic_v<Type> &&
      (!std::same_as<Type, bool>) {
    return arithmetic("-", v);
  }

  AnyColumn any() const { return AnyColumn(std::string(TableName()), std::string(kColumn)); }

 private:
  static db::Args bindAll(const std::vector<Type>& values) {
    db::Args args;
    for (const Type& v : values) args.push_back(detail::Bind(v));
    return args;
  }
  Assignment arithmetic(std::string_view op, const Type& v) const {
    const std::string col = db::detail::Quote(kColumn);
    return {std::string(kColumn), col + "=" + col + std::string(op) + "?", {detail::Bind(v)}, {}};
  }
};

template <class C>
concept ColumnLike = requires(const C& c) {
  { c.Qualified() } -> std::convertible_to<std::string>;
};

// Everything a table object has gathered so far.
struct Clauses {
  struct Where {
    bool orJoin = false;  // joined to what comes before with OR instead of AND
    std::string sql;
    db::Args args;
  };
  std::vector<Where> where;
  std::vector<Condition> equalities;  // from Where, for FirstOrInit
  std::vector<std::string> select;
  bool distinct = false;
  std::vector<std::string> group;
  std::vector<Where> having;
  std::vector<std::string> order;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::vector<Assignment> attrs;   // FirstOrInit/FirstOrCreate: only for a new record
  std::vector<Assignment> assign;  // FirstOrInit/FirstOrCreate: always
  std::stop_token stop;
};

namespace detail {

// "a AND b" of the given conditions, each in parentheses when there is more than one.
Clauses::Where Group(const std::vector<Condition>& conds, bool orJoin, bool negate);
// " WHERE …" (or " HAVING …") with its values appended to `args`; "" when there is none.
std::string WhereText(std::string_view keyword, const std::vector<Clauses::Where>& where,
                      db::Args& args);
std::string SelectText(const Clauses& c, std::string_view table, db::Args& args,
                       std::string_view extraOrder, std::optional<std::int64_t> limit);

// Sets the field of `rec` whose column is `column` from a bound-style value.
template <record::Stored R>
void SetByColumn(R& rec, std::string_view column, const db::Value& v) {
  record::ForEachField<R>([&](const auto& field) {
    if (field.Stored() && field.column == column) db::detail::FromValue(v, rec.*(field.member));
  });
}

}  // namespace detail

// One table object: the handle, the record type, its table and what has been built so far, plus
// the column descriptors of `Columns` as members (q.User.ID).
template <record::Stored R, class Columns>
class TableObject : public Columns {
 public:
  using Record = R;

  explicit TableObject(db::Db& db) : ALL(std::string(record::TableName<R>()), "*"), db_(&db) {}

  // --- access ---
  static constexpr std::string_view TableName() { return record::TableName<R>(); }
  db::Db& UnderlyingDB() const { return *db_; }
  // The column descriptor for a column name ("email"), as in the map of descriptors.
  std::optional<AnyColumn> GetFieldByName(std::string_view column) const {
    std::optional<AnyColumn> found;
    record::ForEachField<R>([&](const auto& field) {
      if (!found && field.Stored() && field.column == column) {
        found.emplace(std::string(TableName()), std::string(field.column));
      }
    });
    return found;
  }

  // --- builders: each returns a new object ---
  TableObject WithContext(std::stop_token stop) const {
    return with([&](Clauses& c) { c.stop = std::move(stop); });
  }
  template <class... C>
  TableObject Where(const C&... conds) const {
    return addWhere({conds...}, false, false);
  }
  template <class... C>
  TableObject Not(const C&... conds) const {
    return addWhere({conds...}, false, true);
  }
  template <class... C>
  TableObject Or(const C&... conds) const {
    return addWhere({conds...}, true, false);
  }
  template <class... O>
  TableObject Order(const O&... orders) const {
    return with([&](Clauses& c) { (c.order.push_back(orderText(orders)), ...); });
  }
  TableObject Limit(std::int64_t n) const {
    return with([&](Clauses& c) { c.limit = n; });
  }
  TableObject Offset(std::int64_t n) const {
    return with([&](Clauses& c) { c.offset = n; });
  }
  template <ColumnLike... C>
  TableObject Select(const C&... cols) const {
    return with([&](Clauses& c) { (c.select.push_back(cols.Qualified()), ...); });
  }
  template <ColumnLike... C>
  TableObject Distinct(const C&... cols) const {
    return with([&](Clauses& c) {
      c.distinct = true;
      (c.select.push_back(cols.Qualified()), ...);
    });
  }
  template <ColumnLike... C>
  TableObject Group(const C&... cols) const {
    return with([&](Clauses& c) { (c.group.push_back(cols.Qualified()), ...); });
  }
  template <class... C>
  TableObject Having(const C&... conds) const {
    return with([&](Clauses& c) { c.having.push_back(detail::Group({conds...}, false, false)); });
  }
  template <class... A>
  TableObject Attrs(const A&... assignments) const {
    return with([&](Clauses& c) { (c.attrs.push_back(assignments), ...); });
  }
  template <class... A>
  TableObject Assign(const A&... assignments) const {
    return with([&](Clauses& c) { (c.assign.push_back(assignments), ...); });
  }

  // --- readers ---
  Result<std::vector<R>> Find() const { return run(clauses_.limit, ""); }
  // The first row by ascending primary key; "record not found" when none.
  Result<R> First() const { return one(pkOrder(" ASC")); }
  Result<R> Last() const { return one(pkOrder(" DESC")); }
  Result<R> Take() const { return one(""); }
  Result<std::int64_t> Count() const {
    db::Args args;
    const std::string table = db::detail::Quote(TableName());
    std::string sql;
    if (!clauses_.group.empty()) {  // the number of groups
      sql = "SELECT count(*) AS count FROM (SELECT 1 FROM " + table +
            detail::WhereText(" WHERE ", clauses_.where, args) + " GROUP BY " +
            detail::JoinList(clauses_.group, ",") +
            detail::WhereText(" HAVING ", clauses_.having, args) + ")";
    } else {
      std::string what = "count(*)";  // named "count" below, as CountOf reads it
      if (clauses_.distinct && !clauses_.select.empty()) {
        what = "count(DISTINCT " + detail::JoinList(clauses_.select, ",") + ")";
      }
      sql = "SELECT " + what + " AS count FROM " + table +
            detail::WhereText(" WHERE ", clauses_.where, args);
    }
    return db::CountOf(*db_, sql, args, clauses_.stop);
  }
  // The values of one column of the matching rows.
  template <auto P>
  Result<std::vector<typename Column<P>::Type>> Pluck(const Column<P>& col) const {
    using M = typename Column<P>::Type;
    const auto rows = TRY(Select(col).Find());
    std::vector<M> out;
    out.reserve(rows.size());
    for (const R& rec : rows) out.push_back(rec.*P);
    return out;
  }
  // The matching rows read into another described record type, columns matched by name.
  template <record::Described U>
  Result<std::vector<U>> Scan() const {
    db::Args args;
    const std::string sql = detail::SelectText(clauses_, TableName(), args, "", clauses_.limit);
    return db::detail::Query<U>(*db_, sql, args, clauses_.stop);
  }
  // `limit` rows from `offset` on, and the count of all matching rows.
  Result<std::pair<std::vector<R>, std::int64_t>> FindByPage(std::int64_t offset,
                                                             std::int64_t limit) const {
    auto rows = TRY(Offset(offset).Limit(limit).Find());
    TableObject all = *this;
    all.clauses_.limit.reset();
    all.clauses_.offset.reset();
    const std::int64_t count = TRY(all.Count());
    return std::pair{std::move(rows), count};
  }
  // Reads the matching rows `batchSize` at a time, by ascending primary key, handing each batch
  // to `work`; stops at the first error.
  Status FindInBatches(std::int64_t batchSize,
                       const std::function<Status(std::vector<R>&, int)>& work) const {
    if (batchSize <= 0) return Fail(ErrorCode::Invalid, "batch size must be positive");
    for (int batch = 1;; ++batch) {
      TableObject page = Offset((batch - 1) * batchSize).Limit(batchSize);
      page.clauses_.order.push_back(pkOrder(" ASC"));
      auto rows = TRY(page.Find());
      if (rows.empty()) return {};
      TRY(work(rows, batch));
      if (static_cast<std::int64_t>(rows.size()) < batchSize) return {};
    }
  }
  // The first matching row, with the Assign values applied; or, when there is none, a new
  // record from the equality conditions, Attrs and Assign (not stored).
  Result<R> FirstOrInit() const {
    auto found = First();
    if (found) {
      applyAll(*found, clauses_.assign);
      return found;
    }
    if (found.error().code != ErrorCode::NotFound) return std::move(found).error();
    return fresh();
  }
  // As FirstOrInit, but a new record is created, and a found one gets the Assign values saved.
  Result<R> FirstOrCreate() const {
    auto found = First();
    if (found) {
      if (!clauses_.assign.empty()) {
        const R key = *found;
        TRY(where(byKey(key)).UpdateAll(clauses_.assign));
        applyAll(*found, clauses_.assign);
      }
      return found;
    }
    if (found.error().code != ErrorCode::NotFound) return std::move(found).error();
    R rec = fresh();
    TRY(Create(rec));
    return rec;
  }

  // --- writers ---
  // Inserts the records in one transaction; each ID of 0 gets the assigned key written back.
  template <class... Rs>
  requires(std::same_as<Rs, R>&&...) Status Create(Rs&... records)
  const {
    if constexpr (sizeof...(Rs) == 0) {
      return {};
    } else {
      std::vector<R*> list{&records...};
      return createAll(list);
    }
  }
  Status Create(std::vector<R>& records) const {
    std::vector<R*> list;
    list.reserve(records.size());
    for (R& r : records) list.push_back(&r);
    return createAll(list);
  }
  Status CreateInBatches(std::vector<R>& records, std::size_t batchSize) const {
    if (batchSize == 0) return Fail(ErrorCode::Invalid, "batch size must be positive");
    for (std::size_t from = 0; from < records.size(); from += batchSize) {
      std::vector<R*> list;
      for (std::size_t i = from; i < records.size() && i < from + batchSize; ++i) {
        list.push_back(&records[i]);
      }
      TRY(createAll(list));
    }
    return {};
  }
  // Inserts each record, or, when its primary key exists, updates every other column from it.
  template <class... Rs>
  requires(std::same_as<Rs, R>&&...) Status Save(Rs&... records)
  const {
    if constexpr (sizeof...(Rs) == 0) {
      return {};
    } else {
      std::vector<R*> list{&records...};
      return saveAll(list);
    }
  }
  Status Save(std::vector<R>& records) const {
    std::vector<R*> list;
    for (R& r : records) list.push_back(&r);
    return saveAll(list);
  }
  // Deletes the rows with the records' keys (within the conditions); with no records, the rows
  // that meet the conditions. Neither keys nor conditions: "WHERE conditions required".
  template <class... Rs>
  requires(std::same_as<Rs, R>&&...) Result<std::int64_t> Delete(const Rs&... records)
  const {
    std::vector<const R*> list{&records...};
    return deleteAll(list);
  }
  Result<std::int64_t> Delete(const std::vector<R>& records) const {
    std::vector<const R*> list;
    for (const R& r : records) list.push_back(&r);
    return deleteAll(list);
  }
  // UPDATE of the matching rows; refused without conditions. Gives the rows changed.
  template <auto P>
  Result<std::int64_t> Update(const Column<P>& col, const typename Column<P>::Type& v) const {
    return UpdateAll({col.Value(v)});
  }
  template <auto P>
  Result<std::int64_t> UpdateColumn(const Column<P>& col, const typename Column<P>::Type& v) const {
    return UpdateAll({col.Value(v)});
  }
  template <class... A>
  Result<std::int64_t> UpdateSimple(const A&... assignments) const {
    return UpdateAll({assignments...});
  }
  template <class... A>
  Result<std::int64_t> UpdateColumnSimple(const A&... assignments) const {
    return UpdateAll({assignments...});
  }
  template <class... A>
  Result<std::int64_t> UpdateColumns(const A&... assignments) const {
    return UpdateAll({assignments...});
  }
  // The record's non-zero fields, except its key, written to the matching rows.
  Result<std::int64_t> Updates(const R& rec) const {
    std::vector<Assignment> list;
    record::ForEachField<R>([&](const auto& field) {
      if (!field.Stored() || field.Has(record::kPrimaryKey) || record::IsZero(rec.*(field.member)))
        return;
      list.push_back(AnyColumn(std::string(TableName()), std::string(field.column))
                         .Value(detail::Bind(rec.*(field.member))));
    });
    if (list.empty()) return std::int64_t{0};
    return UpdateAll(list);
  }
  template <class... A>
  requires(std::same_as<A, Assignment>&&...) Result<std::int64_t> Updates(const A&... assignments)
  const { return UpdateAll({assignments...}); }
  Result<std::int64_t> UpdateAll(const std::vector<Assignment>& list) const {
    if (clauses_.where.empty()) return Fail(ErrorCode::Invalid, "WHERE conditions required");
    if (list.empty()) return std::int64_t{0};
    std::vector<std::string> sets;
    db::Args args;
    for (const Assignment& a : list) {
      sets.push_back(a.sql);
      args.insert(args.end(), a.args.begin(), a.args.end());
    }
    const std::string sql = "UPDATE " + db::detail::Quote(TableName()) + " SET " +
                            detail::JoinList(sets, ",") +
                            detail::WhereText(" WHERE ", clauses_.where, args);
    return inTransaction([&](db::Db& tx) { return tx.Exec(sql, args, clauses_.stop); });
  }

  // The users named exactly `name`, and when `role` is not empty of that stored role (a row
  // without one matches no role). Conditions added to this object before do not apply.
  Result<std::vector<R>> FilterWithNameAndRole(
      std::string_view name, std::string_view role) const requires std::same_as<R, models::User> {
    std::string sql = "SELECT * FROM users WHERE name = ? ";
    db::Args args{std::string(name)};
    if (!role.empty()) {
      sql += "AND role = ? ";
      args.emplace_back(std::string(role));
    }
    return db::detail::Query<R>(*db_, sql, args, clauses_.stop);
  }

  AnyColumn ALL;  // every column, "*"

 private:
  template <class F>
  TableObject with(F&& change) const {
    TableObject next = *this;
    change(next.clauses_);
    return next;
  }

  TableObject addWhere(const std::vector<Condition>& conds, bool orJoin, bool negate) const {
    if (conds.empty()) return *this;
    return with([&](Clauses& c) {
      c.where.push_back(detail::Group(conds, orJoin, negate));
      if (orJoin || negate) return;
      for (const Condition& cond : conds) {
        if (cond.equals) c.equalities.push_back(cond);
      }
    });
  }

  TableObject where(const Condition& cond) const { return addWhere({cond}, false, false); }

  template <class O>
  static std::string orderText(const O& o) {
    if constexpr (std::is_same_v<O, Ordering>) {
      return o.sql;
    } else if constexpr (std::is_convertible_v<O, std::string_view>) {
      return std::string(std::string_view(o));
    } else {
      return o.Qualified();  // a column: ascending
    }
  }

  static std::string pkOrder(std::string_view direction) {
    if constexpr (record::HasPrimaryKey<R>()) {
      return db::detail::Quote(TableName()) + "." +
             db::detail::Quote(db::detail::PrimaryKeyColumn<R>()) + std::string(direction);
    } else {
      (void)direction;
      return "";
    }
  }

  static Condition byKey(const R& rec) {
    const std::string col = db::detail::PrimaryKeyColumn<R>();
    return AnyColumn(std::string(TableName()), col).Eq(db::detail::PrimaryKeyValue(rec));
  }

  Result<std::vector<R>> run(std::optional<std::int64_t> limit, std::string_view order) const {
    db::Args args;
    const std::string sql = detail::SelectText(clauses_, TableName(), args, order, limit);
    return db::detail::Query<R>(*db_, sql, args, clauses_.stop);
  }

  Result<R> one(const std::string& order) const {
    db::Args args;
    const std::string sql = detail::SelectText(clauses_, TableName(), args, order, 1);
    return db::detail::FirstOf<R>(*db_, sql, args, clauses_.stop);
  }

  static void applyAll(R& rec, const std::vector<Assignment>& list) {
    for (const Assignment& a : list) {
      if (a.value) detail::SetByColumn(rec, a.column, *a.value);
    }
  }

  R fresh() const {
    R rec{};
    for (const Condition& c : clauses_.equalities) detail::SetByColumn(rec, c.column, *c.equals);
    applyAll(rec, clauses_.attrs);
    applyAll(rec, clauses_.assign);
    return rec;
  }

  template <class F>
  Result<std::int64_t> inTransaction(F&& work) const {
    std::optional<Result<std::int64_t>> out;
    const Status done = db::InTransaction(*db_, [&](db::Db& tx) -> Status {
      out.emplace(work(tx));
      if (!*out) return out->error();
      return {};
    });
    if (!done) return done.error();
    return std::move(*out);
  }

  Status createAll(const std::vector<R*>& list) const {
    if (list.empty()) return {};
    return db::InTransaction(*db_, [&](db::Db& tx) -> Status {
      std::vector<R> staged;
      for (R* rec : list) {
        R row = *rec;
        db::detail::StampCreate(row);
        TRY(db::detail::InsertRow(tx, row, "", clauses_.stop));
        staged.push_back(std::move(row));
      }
      for (std::size_t i = 0; i < list.size(); ++i) *list[i] = std::move(staged[i]);
      return {};
    });
  }

  // INSERT … ON CONFLICT (key) DO UPDATE SET every other column = the new row's.
  static std::string upsertClause() {
    std::vector<std::string> sets;
    record::ForEachField<R>([&](const auto& field) {
      if (!field.Stored() || field.Has(record::kPrimaryKey)) return;
      const std::string col = db::detail::Quote(field.column);
      sets.push_back(col + "=excluded." + col);
    });
    if (sets.empty()) return " ON CONFLICT DO NOTHING";
    return " ON CONFLICT (" + db::detail::Quote(db::detail::PrimaryKeyColumn<R>()) +
           ") DO UPDATE SET " + detail::JoinList(sets, ",");
  }

  Status saveAll(const std::vector<R*>& list) const {
    if (list.empty()) return {};
    return db::InTransaction(*db_, [&](db::Db& tx) -> Status {
      std::vector<R> staged;
      for (R* rec : list) {
        R row = *rec;
        db::detail::StampUpdate(row);
        db::detail::StampCreate(row);
        TRY(db::detail::InsertRow(tx, row, upsertClause(), clauses_.stop));
        staged.push_back(std::move(row));
      }
      for (std::size_t i = 0; i < list.size(); ++i) *list[i] = std::move(staged[i]);
      return {};
    });
  }

  Result<std::int64_t> deleteAll(const std::vector<const R*>& list) const {
    db::Args keys;
    for (const R* rec : list) {
      db::Value key = db::detail::PrimaryKeyValue(*rec);
      if (!std::holds_alternative<std::nullptr_t>(key)) keys.push_back(std::move(key));
    }
    TableObject scoped = *this;
    if (!keys.empty()) {
      const std::string col = db::detail::PrimaryKeyColumn<R>();
      scoped = where(AnyColumn(std::string(TableName()), col).In(keys));
    }
    if (scoped.clauses_.where.empty()) return Fail(ErrorCode::Invalid, "WHERE conditions required");
    db::Args args;
    const std::string sql = "DELETE FROM " + db::detail::Quote(TableName()) +
                            detail::WhereText(" WHERE ", scoped.clauses_.where, args);
    return inTransaction([&](db::Db& tx) { return tx.Exec(sql, args, clauses_.stop); });
  }

  db::Db* db_;
  Clauses clauses_;
};

}  // namespace query
