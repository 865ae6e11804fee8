// matching: the search title and year that the library's own scans send for a file name.
// The name loses its extension and a leading "[group]"; it is cut into words at spaces, dots,
// underscores and brackets (a word that is only hyphens is dropped). The title ends before the
// first release tag (a resolution, source, codec, audio or language tag such as 1080p, WEB-DL,
// BluRay, x264, AAC, MULTi, possibly glued to a "-GROUP") or, for words that are also ordinary
// words (French, Web, Extended...), before the first of them that follows a year. A year (1900 to
// 2099, a word of its own) that ends the title is taken out of it as the year; the first word is
// never taken as the year nor as a tag, so "1917.mkv" and "Web.of.Lies.mkv" keep their titles.
// Unlike cleanMovieName, which the described scan route keeps sending, nothing inside a word is
// removed ("Spider-Man" stays whole).
// Threads: keeps no state; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace library {

struct MatchQuery {
  std::string title;
  std::optional<int> year;
  bool operator==(const MatchQuery&) const = default;
};

// "Amélie (2001).mkv" -> {"Amélie", 2001}; "Inception WEBDL.mkv" -> {"Inception", none}.
MatchQuery MatchQueryOf(std::string_view fileName);

// How close two titles are, from 0 (nothing alike) to 1 (the same once letter case, accents and
// punctuation are set aside): one less the edit distance over the longer length.
double TitleSimilarity(std::string_view a, std::string_view b);

// The key a title sorts by: folded as a search folds it (letter case and accents aside), without
// a leading French or English article ("Le", "La", "Les", "L'", "The", "A", "An"):
// "Les Misérables" -> "miserables", "L'Été" -> "ete", "À bout de souffle" keeps its "a".
std::string TitleSortKey(std::string_view title);

// Below this similarity to the searched title, a match asks for a person's look.
inline constexpr double kWeakSimilarity = 0.6;

}  // namespace library
