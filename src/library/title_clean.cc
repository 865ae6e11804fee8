#include "library/title_clean.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace library {
namespace {

// The release tokens are removed wherever they stand, even inside a word ("Spring" loses "ing"):
// titles are only search terms, and the search service forgives the damage.
constexpr std::string_view kTokens =
    "(?i)(\\b19[0-9]{2}\\b|\\b20[0-9]{2}\\b|multi|truefrench|french|1080p|720p|4k|bluray|hdlight|"
    "x265|x264|h264|wawacity|blue|mkv|avi|mp4|m4v|Vff|WEBRIP|ING|-)";

// Byte by byte, so that a name that is not valid UTF-8 (a Latin-1 name from an old disk) still
// loses its extension: in UTF-8 mode a stray byte would match no character at all.
const RE2& extension() {
  static const RE2 re("\\.[^.]+$", RE2::Latin1);
  return re;
}

const RE2& tokens() {
  static const RE2 re(kTokens);
  return re;
}

const RE2& whiteRun() {
  static const RE2 re("\\s+");
  return re;
}

// Length of the white-space character (ASCII or Unicode, in UTF-8) at the start of `s`, or 0.
std::size_t spaceAt(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Trims white space at both ends, Unicode spaces included, as a title typed by hand may carry.
std::string trim(std::string_view s) {
  while (const std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (const std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

std::string cleanMovieName(std::string_view filename) {
  std::string title(filename);
  RE2::Replace(&title, extension(), "");
  for (char& c : title) {
    if (c == '.') c = ' ';
  }
  RE2::GlobalReplace(&title, tokens(), "");
  title = trim(title);
  RE2::GlobalReplace(&title, whiteRun(), " ");
  return title;
}

}  // namespace library
