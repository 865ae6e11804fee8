// record: the one description of a record type that the database layer, the JSON codec and the
// template data all read.
//
// A record is a plain struct. Beside it, a specialisation of record::Table<T> names the record,
// its table (empty for a record that only travels as JSON) and its fields, each declared once:
//
//   template <>
//   struct record::Table<models::PathDownload> {
//     static constexpr std::string_view kRecord = "PathDownload";  // for messages
//     static constexpr std::string_view kName = "path_downloads";  // "" : JSON only, no table
//     static constexpr auto kColumns = std::tuple{
//         record::Col("id", "ID", &models::PathDownload::ID,
//                     record::kPrimaryKey | record::kAutoIncrement),
//         record::Col("path", "Path", &models::PathDownload::Path),
//         record::Col("path_name", "PathName", &models::PathDownload::PathName).Json("path_name")};
//   };
//
// Col(column, name, member, flags) is a stored field; Member(name, member, flags) is a field with
// no column (in memory and JSON only: JSON-only records use Member throughout). .Json(key) gives
// the JSON key (default: the field name), .Unique(constraint) a unique constraint on the column,
// .Index(name) a plain index on it.
//
// Stored field types: std::uint64_t, std::int64_t, double, bool, std::string, timefmt::Time.
// Fields without a column may also be a described record, or a std::vector of described records
// or of std::string.
//
// Generic code walks the fields with record::ForEachField<T>(f): f is called with each Field in
// declaration order (f(const auto& field); field.member, field.name, field.JsonKey() ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/timefmt/timefmt.h"

namespace record {

enum FieldFlag : unsigned {
  kPrimaryKey = 1u << 0,
  kAutoIncrement = 1u << 1,   // integer primary key the database assigns when it is 0
  kAutoCreateTime = 1u << 2,  // set to the local time on insert when zero
  kAutoUpdateTime = 1u << 3,  // set to the local time on insert when zero and on every save
  kNotStored = 1u << 4,       // no column: in memory and JSON only
  kOmitEmpty = 1u << 5,       // JSON: left out of the encoding when zero or empty
  kNoJSON = 1u << 6,          // JSON: never encoded nor decoded
};

// Specialised once per record type (see the header comment).
template <class T>
struct Table;

template <class T>
concept Described = requires {
  Table<T>::kName;
  Table<T>::kColumns;
};

template <class M>
constexpr bool kIsScalar = std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::int64_t> ||
                           std::is_same_v<M, double> || std::is_same_v<M, bool> ||
                           std::is_same_v<M, std::string> || std::is_same_v<M, timefmt::Time>;

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {
  using Element = E;
};

template <class T, class M>
struct Field {
  using Record = T;
  using Type = M;

  std::string_view column;  // "" when not stored
  std::string_view name;    // the field's name, as templates and messages show it
  M T::*member;
  unsigned flags = 0;
  std::string_view json{};    // "" : the field name
  std::string_view unique{};  // unique constraint name, "" : none
  std::string_view index{};   // index name, "" : none

  constexpr Field Json(std::string_view key) const {
    Field f = *this;
    f.json = key;
    return f;
  }
  constexpr Field Unique(std::string_view constraint) const {
    Field f = *this;
    f.unique = constraint;
    return f;
  }
  constexpr Field Index(std::string_view indexName) const {
    Field f = *this;
    f.index = indexName;
    return f;
  }
  constexpr std::string_view JsonKey() const { return json.empty() ? name : json; }
  constexpr bool Has(unsigned flag) const { return (flags & flag) != 0; }
  constexpr bool Stored() const { return !Has(kNotStored) && !column.empty(); }
};

template <class T, class M>
constexpr Field<T, M> Col(std::string_view column, std::string_view name, M T::*member,
                          unsigned flags = 0) {
  static_assert(kIsScalar<M>, "a stored field is an integer, double, bool, string or time");
  return Field<T, M>{column, name, member, flags};
}

template <class T, class M>
constexpr Field<T, M> Member(std::string_view name, M T::*member, unsigned flags = 0) {
  static_assert(kIsScalar<M> || Described<M> || IsVector<M>::value,
                "a field is a scalar, a described record or a vector of them");
  return Field<T, M>{"", name, member, flags | kNotStored};
}

// Calls f(field) for each field of T, in declaration order.
template <Described T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, Table<T>::kColumns);
}

// Calls f(field, index) for each field of T, in declaration order.
template <Described T, class F>
constexpr void ForEachFieldIndexed(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::get<I>(Table<T>::kColumns), I), ...); }
  (std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(Table<T>::kColumns)>>>{});
}

template <Described T>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Table<T>::kColumns)>>;

// The record's name for messages ("User"); "record" when the descriptor gives none.
template <Described T>
constexpr std::string_view RecordName() {
  if constexpr (requires { Table<T>::kRecord; }) {
    return Table<T>::kRecord;
  } else {
    return "record";
  }
}

template <Described T>
constexpr std::string_view TableName() {
  return Table<T>::kName;
}

// A record with a table of its own in the database.
template <class T>
concept Stored = Described<T> && !Table<T>::kName.empty();

template <Described T>
constexpr bool HasPrimaryKey() {
  bool found = false;
  ForEachField<T>([&](const auto& f) { found = found || (f.Stored() && f.Has(kPrimaryKey)); });
  return found;
}

// Calls f(field) for the primary-key field of T, if it has one.
template <Described T, class F>
constexpr void WithPrimaryKey(F&& f) {
  bool done = false;
  ForEachField<T>([&](const auto& field) {
    if (!done && field.Stored() && field.Has(kPrimaryKey)) {
      done = true;
      f(field);
    }
  });
}

// The zero value of a field type: what "not set" means for keys, auto times and omitempty.
template <class M>
bool IsZero(const M& v) {
  if constexpr (std::is_same_v<M, timefmt::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<M, std::string> || IsVector<M>::value) {
    return v.empty();
  } else if constexpr (kIsScalar<M>) {
    return v == M{};
  } else {
    return false;  // a nested record is never "empty" for omitempty, as in the usual codecs
  }
}

}  // namespace record
