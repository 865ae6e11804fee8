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

}  // namespace library
