// Fuzzes the reading of a TMDB search answer and what the library does next with each result:
// the poster path it may fetch and keep on disk, and the search folding of its titles.
// The input is the answer's body.
// Checks: nothing throws or crashes; a poster path taken as valid names a file directly inside
// the poster folder; folding a well-formed title
// for a search is stable (folded text folds to itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/posters.h"
#include "library/tmdb.h"
#include "platform/textfold/textfold.h"

namespace {

void checkPosterPath(std::string_view path) {
  if (!library::PosterStore::ValidPosterPath(path)) return;
  const std::string_view name = path.substr(1);
  if (name.empty() || name.find('/') != std::string_view::npos || name.starts_with('.') ||
      name.find('\0') != std::string_view::npos)
    std::abort();
}

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates). Bytes that are not pass
// through folding unchanged, so a dropped accent may join two of them: only well-formed text
// is expected to fold to a fixed point.
bool wellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80                ? 1
                          : b >= 0xC2 && b < 0xE0 ? 2
                          : b >= 0xE0 && b < 0xF0 ? 3
                          : b >= 0xF0 && b < 0xF5 ? 4
                                                  : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

void checkFolding(std::string_view text) {
  if (!wellFormed(text)) return (void)textfold::ForSearch(text);
  const std::string folded = textfold::ForSearch(text);
  if (textfold::ForSearch(folded) != folded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkFolding(body);
  const auto found = library::ReadSearchAnswer(body);
  if (!found) return 0;
  for (const library::MovieInfo& info : *found) {
    checkPosterPath(info.posterPath);
    checkFolding(info.title);
    checkFolding(info.originalTitle);
    if (info.printed.empty() || info.printed.front() != '{') std::abort();
  }
  return 0;
}
