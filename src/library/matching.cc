/*
 * Turns a release-style file name into a title and year to search for, scores how alike two titles
 * are, and makes the key titles sort by. A file name loses its extension and a leading bracketed
 * group, is cut into words, and ends at the first word that reads as a release tag; the last year
 * before that point then splits title from year. Scoring and sorting both go through textfold, so
 * they compare folded text, while the query title keeps the file's own spelling.
 */
#include "library/matching.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "platform/ascii.h"
#include "platform/textfold/textfold.h"

namespace library {
namespace {

// Tags that never stand in a film's title.
constexpr std::array<std::string_view, 48> kReleaseTags = {
    "uhd",    "webdl",   "web-dl",    "webrip",   "web-rip", "hdrip",      "bdrip", "brrip",
    "bluray", "blu-ray", "bdremux",   "remux",    "dvdrip",  "hdtv",       "pdtv",  "hdlight",
    "hdcam",  "dvdscr",  "x264",      "x265",     "h264",    "h265",       "hevc",  "avc",
    "xvid",   "divx",    "av1",       "aac",      "ac3",     "eac3",       "dts",   "dts-hd",
    "truehd", "dd5",     "ddp5",      "ddp",      "multi",   "truefrench", "vff",   "vfq",
    "vf2",    "vostfr",  "subfrench", "wawacity", "hdr",     "hdr10",      "10bit", "8bit"};
// Tags that are also ordinary words: taken as tags only once a year has been met.
constexpr std::array<std::string_view, 20> kWordTags = {
    "french",     "english", "web",      "hd",     "dvd",    "cam",      "ts",
    "vo",         "vf",      "fr",       "proper", "repack", "extended", "unrated",
    "remastered", "limited", "internal", "imax",   "dv",     "atmos"};

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Accepts 1900 to 2099 only, as a whole word of four digits: "2160" is no year, and neither is
// "2010a".
std::optional<int> yearOf(std::string_view word) {
  if (word.size() != 4 || !isDigits(word) || !(word.starts_with("19") || word.starts_with("20"))) {
    return std::nullopt;
  }
  return (word[0] - '0') * 1000 + (word[1] - '0') * 100 + (word[2] - '0') * 10 + (word[3] - '0');
}

bool listed(std::string_view word, const auto& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// "1080p", "720p", "2160p", "4k", "8k".
bool isResolution(std::string_view w) {
  // Expects lower case. A "k" takes exactly one digit and "p" or "i" at least three, so "10k" and
  // "50p" stay ordinary words.
  if (w.size() >= 2 && (w.back() == 'p' || w.back() == 'i' || w.back() == 'k')) {
    const std::string_view digits = w.substr(0, w.size() - 1);
    return isDigits(digits) && (w.back() == 'k' ? digits.size() == 1 : digits.size() >= 3);
  }
  return false;
}

bool isReleaseTag(const std::string& lower) {
  if (isResolution(lower) || listed(lower, kReleaseTags)) return true;
  // A tag with the release group glued to it: "x264-GROUP", "WEB-DL-GROUP", "MULTi-VF2".
  const std::size_t hyphen = lower.find('-');
  if (hyphen == std::string::npos || hyphen == 0) return false;
  // Both cuts are needed: "web-dl-group" is known by its head "web-dl", since "web" alone is not
  // in this list, while "x264-a-b" is known only by its first piece "x264".
  const std::string head = lower.substr(0, lower.rfind('-'));
  const std::string first = lower.substr(0, hyphen);
  return isResolution(head) || listed(head, kReleaseTags) || isResolution(first) ||
         listed(first, kReleaseTags);
}

// Only one to five letters or digits after the last dot count as an extension, so "Mr. Nobody
// (2009)" stays whole: what follows its dot holds spaces and brackets. A name that starts with its
// only dot is kept too.
std::string_view withoutExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view ext = name.substr(dot + 1);
  const bool looksLikeOne =
      !ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      });
  return looksLikeOne ? name.substr(0, dot) : name;
}

// A release group in brackets at the very start: "[YTS] Film (2019)".
std::string_view withoutLeadingGroup(std::string_view name) {
  if (name.empty() || name.front() != '[') return name;
  const std::size_t close = name.find(']');
  return close == std::string_view::npos ? name : name.substr(close + 1);
}

bool isSeparator(char c) {
  return c == ' ' || c == '.' || c == '_' || c == '\t' || c == '(' || c == ')' || c == '[' ||
         c == ']' || c == '{' || c == '}';
}

// The words are views into `text`, which must outlive them. Words made only of hyphens are
// dropped, so "Film - 2010" gives "Film" and "2010".
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (!word.empty() && word.find_first_not_of('-') != std::string_view::npos) {
      words.push_back(word);
    }
  }
  return words;
}

// Index of the first word that belongs to the release details rather than the title.
std::size_t titleEnd(const std::vector<std::string_view>& words) {
  bool metYear = false;
  // Starting at 1 keeps the first word in the title even when it is a tag. It also means a year in
  // first place does not set metYear: in "1917 French", "French" stays in the title.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string lower = ascii::ToLower(words[i]);
    if (isReleaseTag(lower) || (metYear && listed(lower, kWordTags))) return i;
    // Set after the test above, so a word tag counts only when a year stands before it.
    metYear = metYear || yearOf(words[i]).has_value();
  }
  return words.size();
}

}  // namespace

// For "Blade.Runner.2049.2017.1080p.mkv" the tag "1080p" ends the title part at index 4; the
// backward search meets 2017 first, which leaves "Blade Runner 2049" as the title. With no year
// found, the title runs up to the tag and query.year is left unset; a name without words gives an
// empty title.
MatchQuery MatchQueryOf(std::string_view fileName) {
  const std::vector<std::string_view> words =
      wordsOf(withoutLeadingGroup(withoutExtension(fileName)));
  std::size_t end = titleEnd(words);
  MatchQuery query;
  // The last year of the title part (never its first word) is the year; what follows it is not
  // part of the title either ("Inception 2010 Directors Cut").
  for (std::size_t i = end; i-- > 1;) {
    if (const auto year = yearOf(words[i])) {
      query.year = year;
      end = i;
      break;
    }
  }
  for (std::size_t i = 0; i < end; ++i) {
    if (!query.title.empty()) query.title += ' ';
    query.title += words[i];
  }
  return query;
}

namespace {

// Letters and digits only, folded: "L'Été !" -> "lete".
std::string comparable(std::string_view title) {
  std::string out;
  for (char c : textfold::ForSearch(title)) {
    // Bytes from 0x80 up are parts of UTF-8 characters that folding left outside ASCII; keeping
    // them lets titles in other scripts be compared instead of coming out empty.
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Gives 1 for equal titles down to 0 for nothing in common: "Alien" and "Aliens" are one edit
// apart over a longest length of 6, so about 0.83. Lengths and edits count bytes of the folded
// text.
double TitleSimilarity(std::string_view a, std::string_view b) {
  const std::string x = comparable(a);
  const std::string y = comparable(b);
  // Also keeps the division at the end from being 0 by 0.
  if (x.empty() && y.empty()) return 1;
  // Levenshtein distance, one row at a time.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // Holds the previous row's value at j - 1, which the single row has already overwritten by the
    // time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  const double longest = static_cast<double>(std::max(x.size(), y.size()));
  return 1.0 - static_cast<double>(row[y.size()]) / longest;
}

std::string TitleSortKey(std::string_view title) {
  std::string_view rest = title;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The trailing space or apostrophe belongs to the article, so "Legend" does not lose its "Le".
  for (std::string_view article : {"le ", "la ", "les ", "the ", "a ", "an ", "l'", "l\u2019"}) {
    // The strict comparison leaves a title that is nothing but an article as it is, so the key
    // does not become empty.
    if (rest.size() > article.size() && ascii::EqualFold(rest.substr(0, article.size()), article)) {
      rest.remove_prefix(article.size());
      // One article at most is removed.
      break;
    }
  }
  return textfold::ForSearch(rest);
}

}  // namespace library
