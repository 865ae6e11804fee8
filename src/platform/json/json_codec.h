// json_codec: records <-> JSON with the system's conventions, by the records' descriptors
// (platform/record/record.h).
//
// Encode: compact; a record's members in field order under their JSON keys (fields without a
// column included); maps (nlohmann::json objects) in key order; "<", ">", "&", U+2028 and U+2029
// as \u escapes; invalid UTF-8 as U+FFFD; other text kept as UTF-8; times as RFC 3339 with up to
// nine fractional digits; a line feed at the end. A non-finite double is written as null.
//
// Decode: reads the first JSON value only (text after it is ignored, as a streaming decoder
// does). A JSON key matches a field's key exactly, or else without regard to ASCII letter case
// (an exact match wins over any other); keys the record lacks are ignored. A member of the wrong
// JSON type fails the decode with a message such as "json: cannot unmarshal string into field
// User.id of type uint64" (a string for a number, a fraction or a negative number for an unsigned
// field, a number out of range). null leaves a field as it was, and gives an empty list for a list.
// Decoding stops at the first error; the record may then hold some of the members already read.
//
// Threads: all functions are pure; call from anywhere.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/ascii.h"
#include "platform/record/record.h"
#include "platform/result.h"
#include "platform/timefmt/timefmt.h"

namespace json {

// Parsed JSON. Members come in key order: a key that matches a field exactly is applied after
// those that match it only without regard to case, so the exact one wins.
using Node = nlohmann::json;

// --- building blocks, also for hand-made answers ---

// Appends `text` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view text);
// Appends a double as the usual shortest form ("3", "0.5", "1e+21", "1e-7").
void AppendDouble(std::string& out, double value);
// Appends any nlohmann value, objects in key order.
void AppendNode(std::string& out, const nlohmann::json& value);
// Nesting deeper than this fails a parse with "json: nesting too deep": the memory and the
// stack that a value costs never follow how deep a client can nest it.
inline constexpr int kMaxDepth = 512;

// What a parse keeps of a member of the top-level object: nothing, only its kind (a container
// is kept empty: enough to tell a wrong type), or all of it.
enum class Keep { kNone, kKind, kAll };
using MemberFilter = std::function<Keep(std::string_view key)>;

// Parses the first JSON value of `text`; "EOF" for empty input. With a filter, members of a
// top-level object are kept as it says.
Result<Node> Parse(std::string_view text, const MemberFilter& keep = nullptr);

namespace detail {

Error TypeError(std::string_view kind, std::string_view where, std::string_view type);
std::string KindOf(const Node& v);  // "string", "number 1.5", "bool", "array", "object"

template <class M>
void appendValue(std::string& out, const M& v);

template <record::Described T>
void appendRecord(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  record::ForEachField<T>([&](const auto& field) {
    const auto& v = rec.*(field.member);
    if (field.Has(record::kNoJSON) || (field.Has(record::kOmitEmpty) && record::IsZero(v))) return;
    if (!first) out += ',';
    first = false;
    AppendString(out, field.JsonKey());
    out += ':';
    appendValue(out, v);
  });
  out += '}';
}

template <class M>
void appendValue(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint64_t>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<M, double>) {
    AppendDouble(out, v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    AppendString(out, timefmt::FormatRFC3339(v));
  } else if constexpr (record::IsVector<M>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      appendValue(out, v[i]);
    }
    out += ']';
  } else {
    appendRecord(out, v);
  }
}

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<M, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    return "time";
  } else if constexpr (record::IsVector<M>::value) {
    return "[]" + TypeName<typename record::IsVector<M>::Element>();
  } else {
    return std::string(record::RecordName<M>());
  }
}

template <class M>
Status decodeValue(const Node& v, M& out, const std::string& where);

template <record::Described T>
Status decodeRecord(const Node& v, T& rec, const std::string& where) {
  if (!v.is_object()) return TypeError(KindOf(v), where, TypeName<T>());
  for (const bool exactPass : {false, true}) {
    for (const auto& item : v.items()) {
      // Named references rather than a structured binding: the lambdas below capture them,
      // which clang before 16 refuses for bindings (the fuzz build uses clang).
      const std::string& key = item.key();
      const Node& member = item.value();
      Status status;
      bool matched = false;
      auto tryField = [&](bool exact) {
        record::ForEachField<T>([&](const auto& field) {
          if (matched || field.Has(record::kNoJSON)) return;
          if (exact ? field.JsonKey() != key : !ascii::EqualFold(field.JsonKey(), key)) return;
          matched = true;
          if (exact != exactPass) return;
          const std::string path = (where.empty() ? std::string(record::RecordName<T>()) : where) +
                                   "." + std::string(field.JsonKey());
          status = decodeValue(member, rec.*(field.member), path);
        });
      };
      tryField(true);
      if (!matched) tryField(false);
      TRY(status);
    }
  }
  return {};
}

template <class M>
Status decodeNumber(const Node& v, M& out, const std::string& where) {
  const bool fits = [&] {
    if constexpr (std::is_same_v<M, double>) {
      return v.is_number();
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
      return v.is_number_unsigned();
    } else {
      return v.is_number_integer() &&
             (!v.is_number_unsigned() ||
              v.get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    }
  }();
  if (!fits) return TypeError(KindOf(v), where, TypeName<M>());
  out = v.get<M>();
  return {};
}

template <class M>
Status decodeValue(const Node& v, M& out, const std::string& where) {
  if (v.is_null()) {
    if constexpr (record::IsVector<M>::value) out.clear();
    return {};
  }
  if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return TypeError(KindOf(v), where, "bool");
    out = v.get<bool>();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return decodeNumber(v, out, where);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return TypeError(KindOf(v), where, "string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    if (!v.is_string()) return TypeError(KindOf(v), where, "time");
    out = TRY(timefmt::ParseRFC3339(v.get_ref<const std::string&>()));
  } else if constexpr (record::IsVector<M>::value) {
    if (!v.is_array()) return TypeError(KindOf(v), where, TypeName<M>());
    M list;
    for (const Node& item : v) {
      typename record::IsVector<M>::Element e{};
      TRY(decodeValue(item, e, where));
      list.push_back(std::move(e));
    }
    out = std::move(list);
  } else {
    return decodeRecord(v, out, where);
  }
  return {};
}

}  // namespace detail

// --- encoding ---

template <record::Described T>
std::string Encode(const T& record) {
  std::string out;
  detail::appendRecord(out, record);
  out += '\n';
  return out;
}

template <record::Described T>
std::string Encode(const std::vector<T>& records) {
  std::string out;
  detail::appendValue(out, records);
  out += '\n';
  return out;
}

std::string Encode(const nlohmann::json& value);

// --- decoding ---

// Decodes an already parsed value into a described record, a vector of them or a scalar.
template <class T>
Status DecodeNode(const Node& value, T& into) {
  return detail::decodeValue(value, into, "");
}

// The members a record reads: those matching one of its JSON keys (case aside), scalars by
// kind only when they are containers, since such a member can only fail the decode.
template <record::Described T>
MemberFilter MembersOf() {
  return [](std::string_view key) {
    Keep keep = Keep::kNone;
    record::ForEachField<T>([&](const auto& field) {
      if (keep != Keep::kNone || field.Has(record::kNoJSON) ||
          !ascii::EqualFold(field.JsonKey(), key))
        return;
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
      constexpr bool scalar = std::is_arithmetic_v<M> || std::is_same_v<M, std::string> ||
                              std::is_same_v<M, timefmt::Time>;
      keep = scalar ? Keep::kKind : Keep::kAll;
    });
    return keep;
  };
}

template <record::Described T>
Status Decode(std::string_view text, T& into) {
  const Node value = TRY(Parse(text, MembersOf<T>()));
  return DecodeNode(value, into);
}

template <record::Described T>
Status Decode(std::string_view text, std::vector<T>& into) {
  const Node value = TRY(Parse(text));
  return DecodeNode(value, into);
}

}  // namespace json
