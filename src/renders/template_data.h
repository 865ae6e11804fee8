// template_data: records as template data, by their descriptors (platform/record/record.h).
// Keys are the records' field names ("PathName", "StreamURL"). Integers and doubles become their
// decimal text, bools mustache bools, times their database text. Empty text becomes `false`: it
// prints as nothing, and in a section it is false, so `{{#StreamURL}}...{{/StreamURL}}` means "has
// a stream address" (the engine would treat an empty string as true). A zero time counts as empty.
// Nested records become maps, vectors of records or strings become lists.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/record/record.h"
#include "platform/timefmt/timefmt.h"
#include "renders/render.h"

namespace renders {

// Text as template data: empty text is `false`.
inline Data TextData(const std::string& text) { return text.empty() ? Data(false) : Data(text); }

inline std::string DecimalText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

template <record::Described T>
Data ToData(const T& record);

inline Data ToData(const std::vector<std::string>& texts);

template <record::Described T>
Data ToData(const std::vector<T>& records) {
  Data list(Data::type::list);
  for (const T& record : records) list.push_back(ToData(record));
  return list;
}

template <class M>
Data FieldData(const M& value) {
  if constexpr (std::is_same_v<M, bool>) {
    return Data(value);
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint64_t>) {
    return Data(std::to_string(value));
  } else if constexpr (std::is_same_v<M, double>) {
    return Data(DecimalText(value));
  } else if constexpr (std::is_same_v<M, std::string>) {
    return TextData(value);
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    return TextData(timefmt::FormatDB(value));
  } else {
    return ToData(value);  // a described record or a vector of them or of strings
  }
}

template <record::Described T>
Data ToData(const T& record) {
  Data map(Data::type::object);
  record::ForEachField<T>([&](const auto& field) {
    Put(map, std::string(field.name), FieldData(record.*(field.member)));
  });
  return map;
}

inline Data ToData(const std::vector<std::string>& texts) {
  Data list(Data::type::list);
  for (const std::string& text : texts) list.push_back(TextData(text));
  return list;
}

}  // namespace renders
