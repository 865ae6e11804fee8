// utf8: UTF-8 text, byte by byte: the length of a well-formed sequence, and a text bounded to a
// number of characters. Header of pure functions: call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4 bytes: no
// overlong form, no surrogate, nothing past U+10FFFF), or 0 when the bytes there are not one.
inline std::size_t SequenceAt(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto continuation = [&](std::size_t k, unsigned char low = 0x80,
                                unsigned char high = 0xBF) {
    return i + k < text.size() && at(k) >= low && at(k) <= high;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// `text` when it holds at most `maxChars` characters; otherwise its first `maxChars` - 1
// characters followed by "…", so the result never ends inside a character. A byte that is not
// part of a well-formed sequence counts as one character.
inline std::string Bounded(std::string_view text, std::size_t maxChars) {
  if (text.size() <= maxChars) return std::string(text);  // fewer bytes than allowed characters
  std::size_t chars = 0;
  std::size_t cut = 0;  // the end of the first maxChars - 1 characters
  for (std::size_t i = 0; i < text.size();) {
    if (chars + 1 == maxChars) cut = i;
    if (++chars > maxChars) return std::string(text.substr(0, cut)) + "…";
    const std::size_t n = SequenceAt(text, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(text);
}

}  // namespace utf8
