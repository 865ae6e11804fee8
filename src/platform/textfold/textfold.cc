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
// U+0180 to U+02AF, Latin Extended-B and the IPA extensions: a letter on a Latin base (with a
// hook, a stroke, a comma below…) folds as those above do (ǅ "dz", ơ "o", ș "s", ɗ "d"); a
// capital of another letter folds to its small letter (Ə to ə); nullptr: unchanged.
constexpr std::array<const char*, 304> kLatinExtendedB = {
    "b", "b", "b", "b", "ƅ", nullptr, "ɔ", "c", "c", "d", "d", "d", "d", nullptr, "ǝ", "ə",  // ƀ-Ə
    "ɛ", "f", "f", "g", "ɣ", "hv", "ɩ", "i", "k", "k", "l", nullptr, "ɯ", "n", "n", "o",  // Ɛ-Ɵ
    "o", "o", "oi", "oi", "p", "p", "ʀ", "ƨ",  // Ơ-Ƨ
    nullptr, "ʃ", nullptr, "t", "t", "t", "t", "u",  // ƨ-Ư
    "u", "ʊ", "v", "y", "y", "z", "z", "ʒ",  // ư-Ʒ
    "ƹ", nullptr, nullptr, nullptr, "ƽ", nullptr, nullptr, nullptr,  // Ƹ-ƿ
    nullptr, nullptr, nullptr, nullptr, "dz", "dz", "dz", "lj",  // ǀ-Ǉ
    "lj", "lj", "nj", "nj", "nj", "a", "a", "i",  // ǈ-Ǐ
    "i", "o", "o", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", nullptr, "a", "a",  // ǐ-ǟ
    "a", "a", "ae", "ae", "g", "g", "g", "g", "k", "k", "o", "o", "o", "o", "ǯ", nullptr,  // Ǡ-ǯ
    "j", "dz", "dz", "dz", "g", "g", "hv", "ƿ", "n", "n", "a", "a", "ae", "ae", "o", "o",  // ǰ-ǿ
    "a", "a", "a", "a", "e", "e", "e", "e", "i", "i", "i", "i", "o", "o", "o", "o",  // Ȁ-ȏ
    "r", "r", "r", "r", "u", "u", "u", "u", "s", "s", "t", "t", "ȝ", nullptr, "h", "h",  // Ȑ-ȟ
    "n", "d", "ou", "ou", "z", "z", "a", "a", "e", "e", "o", "o", "o", "o", "o", "o",  // Ƞ-ȯ
    "o", "o", "y", "y", "l", "n", "t", "j", "db", "qp", "a", "c", "c", "l", "t", "s",  // Ȱ-ȿ
    "z", "ɂ", nullptr, "b", "u", "ʌ", "e", "e", "j", "j", "q", "q", "r", "r", "y", "y",  // ɀ-ɏ
    nullptr, nullptr, nullptr, "b", nullptr, "c", "d", "d",  // ɐ-ɗ
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "j",  // ɘ-ɟ
    "g", nullptr, nullptr, nullptr, nullptr, nullptr, "h", nullptr,  // ɠ-ɧ
    "i", nullptr, nullptr, "l", "l", "l", nullptr, nullptr,  // ɨ-ɯ
    nullptr, "m", "n", "n", nullptr, "o", nullptr, nullptr,  // ɰ-ɷ
    nullptr, nullptr, nullptr, nullptr, "r", "r", "r", nullptr,  // ɸ-ɿ
    nullptr, nullptr, "s", nullptr, "j", nullptr, nullptr, nullptr,  // ʀ-ʇ
    "t", "u", nullptr, "v", nullptr, nullptr, nullptr, nullptr,  // ʈ-ʏ
    "z", "z", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // ʐ-ʗ
    nullptr, nullptr, nullptr, nullptr, nullptr, "j", nullptr, nullptr,  // ʘ-ʟ
    "q", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // ʠ-ʧ
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // ʨ-ʯ
};

// U+1E00 to U+1EFF, Latin Extended Additional (Vietnamese, Welsh…): ẳ "a", ẞ "ss".
constexpr std::array<const char*, 256> kLatinExtendedAdditional = {
    "a", "a", "b", "b", "b", "b", "b", "b", "c", "c", "d", "d", "d", "d", "d", "d",  // Ḁ-ḏ
    "d", "d", "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "f", "f",  // Ḑ-ḟ
    "g", "g", "h", "h", "h", "h", "h", "h", "h", "h", "h", "h", "i", "i", "i", "i",  // Ḡ-ḯ
    "k", "k", "k", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l", "l", "m", "m",  // Ḱ-ḿ
    "m", "m", "m", "m", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",  // Ṁ-ṏ
    "o", "o", "o", "o", "p", "p", "p", "p", "r", "r", "r", "r", "r", "r", "r", "r",  // Ṑ-ṟ
    "s", "s", "s", "s", "s", "s", "s", "s", "s", "s", "t", "t", "t", "t", "t", "t",  // Ṡ-ṯ
    "t", "t", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", "v", "v", "v", "v",  // Ṱ-ṿ
    "w", "w", "w", "w", "w", "w", "w", "w", "w", "w", "x", "x", "x", "x", "y", "y",  // Ẁ-ẏ
    "z", "z", "z", "z", "z", "z", "h", "t", "w", "y", "a", "s", "s", "s", "ss", nullptr,  // Ẑ-ẟ
    "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a",  // Ạ-ắ
    "a", "a", "a", "a", "a", "a", "a", "a", "e", "e", "e", "e", "e", "e", "e", "e",  // Ằ-ế
    "e", "e", "e", "e", "e", "e", "e", "e", "i", "i", "i", "i", "o", "o", "o", "o",  // Ề-ỏ
    "o", "o", "o", "o", "o", "o", "o", "o", "o", "o", "o", "o", "o", "o", "o", "o",  // Ố-ở
    "o", "o", "o", "o", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u",  // Ỡ-ữ
    "u", "u", "y", "y", "y", "y", "y", "y", "y", "y", "ll", "ll", "v", "v", "y", "y",  // Ự-ỿ
};
// clang-format on

// A two- or three-byte UTF-8 sequence: its code point and length.
struct Sequence {
  int codePoint = -1;  // -1: not such a sequence (ASCII, four bytes, bytes that are not UTF-8)
  std::size_t size = 0;
};

Sequence sequenceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto continues = [&](std::size_t k) {
    return i + k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  const int lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF && continues(1)) {
    return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF && continues(1) && continues(2)) {
    const int cp = ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};  // no overlong, no surrogate
  }
  return {};
}

// How people type what typesetting writes otherwise: the spaces (no-break ones included) as a
// space, the hyphens and dashes as "-", the apostrophes and single quotation marks as "'" (a
// search for "l'homme" finds "L’Homme", and "l’homme" finds "L'Homme").
const char* foldedPunctuation(int cp) {
  if (cp == 0xA0 || cp == 0x202F || (cp >= 0x2000 && cp <= 0x200A)) return " ";
  if (cp >= 0x2010 && cp <= 0x2015) return "-";
  if (cp == 0x2018 || cp == 0x2019 || cp == 0x201B || cp == 0x2032 || cp == 0x2BC) return "'";
  return nullptr;
}

// The folded form of code point `cp`, nullptr to keep it, "" to drop it.
const char* foldedCodePoint(int cp) {
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1[static_cast<std::size_t>(cp - 0xC0)];
  if (cp >= 0x100 && cp <= 0x17F) return kLatinExtendedA[static_cast<std::size_t>(cp - 0x100)];
  if (cp >= 0x180 && cp <= 0x2AF) return kLatinExtendedB[static_cast<std::size_t>(cp - 0x180)];
  if (cp >= 0x300 && cp <= 0x36F) return "";  // a combining accent
  if (cp >= 0x1E00 && cp <= 0x1EFF) {
    return kLatinExtendedAdditional[static_cast<std::size_t>(cp - 0x1E00)];
  }
  return foldedPunctuation(cp);
}

}  // namespace

// Every character of two or three bytes folds to at most two bytes, a combining accent to none
// and any other byte to one: the folded text is never longer than the text, so it is written in
// place.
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
    const Sequence seq = sequenceAt(text, i);
    const char* folded = seq.codePoint >= 0 ? foldedCodePoint(seq.codePoint) : nullptr;
    if (folded == nullptr) {  // any other byte: copied as it stands
      *to++ = c;
      ++i;
      continue;
    }
    while (*folded != '\0') *to++ = *folded++;
    i += seq.size;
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
