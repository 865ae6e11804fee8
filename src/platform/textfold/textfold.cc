#include "platform/textfold/textfold.h"

#include <array>
#include <cstdint>

namespace textfold {
namespace {

// clang-format off
// U+00C0 to U+00FF: the folded form of each (nullptr: unchanged, as × and ÷).
constexpr std::array<const char*, 64> kLatin1 = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",    // À-Ï
    "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",  // Ð-ß
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",    // à-ï
    "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "y",  // ð-ÿ
};

// U+0100 to U+017F, Latin Extended-A.
constexpr std::array<const char*, 128> kLatinExtendedA = {
    "a",  "a",  "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",  // Ā-ď
    "d",  "d",  "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",  // Đ-ğ
    "g",  "g",  "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",  // Ġ-į
    "i",  "i",  "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",  // İ-Ŀ
    "l",  "l",  "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",  // ŀ-ŏ
    "o",  "o",  "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",  // Ő-ş
    "s",  "s",  "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",  // Š-ů
    "u",  "u",  "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",  // Ű-ſ
};
// clang-format on

// The code point of the two-byte UTF-8 sequence at text[i] (lead byte 0xC2 to 0xDF), or -1.
int twoByteCodePoint(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return -1;
  const auto lead = static_cast<unsigned char>(text[i]);
  const auto next = static_cast<unsigned char>(text[i + 1]);
  if (lead < 0xC2 || lead > 0xDF || (next & 0xC0) != 0x80) return -1;
  return ((lead & 0x1F) << 6) | (next & 0x3F);
}

// The folded form of code point `cp` (two-byte range), nullptr to keep it, "" to drop it.
const char* foldedCodePoint(int cp) {
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1[static_cast<std::size_t>(cp - 0xC0)];
  if (cp >= 0x100 && cp <= 0x17F) return kLatinExtendedA[static_cast<std::size_t>(cp - 0x100)];
  if (cp >= 0x300 && cp <= 0x36F) return "";  // a combining accent
  return nullptr;
}

}  // namespace

// Every two-byte letter folds to at most two bytes, a combining accent to none and any other
// byte to one: the folded text is never longer than the text, so it is written in place.
void AppendForSearch(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        *to++ = static_cast<char>(c - 'A' + 'a');
      } else {
        *to++ = byte < 0x20 || byte == 0x7F ? ' ' : c;
      }
      ++i;
      continue;
    }
    const int cp = twoByteCodePoint(text, i);
    const char* folded = cp >= 0 ? foldedCodePoint(cp) : nullptr;
    if (folded == nullptr) {  // any other byte: copied as it stands
      *to++ = c;
      ++i;
      continue;
    }
    while (*folded != '\0') *to++ = *folded++;
    i += 2;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

std::string ForSearch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendForSearch(text, out);
  return out;
}

}  // namespace textfold
