// decimal: whole-text decimal integers (route ids, form fields, header values), read with
// std::from_chars: digits only, no spaces, no base prefix, no overflow, nothing left over.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace decimal {

// Which leading sign the text may carry.
enum class Sign {
  kNone,         // digits only
  kMinus,        // "-5" (what from_chars itself reads; unsigned types still refuse it)
  kPlusOrMinus,  // "+5" or "-5", but never both
};

template <std::integral T>
std::optional<T> Parse(std::string_view text, Sign sign = Sign::kNone) {
  if (sign == Sign::kPlusOrMinus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  } else if (sign == Sign::kNone && !text.empty() && text.front() == '-') {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace decimal
