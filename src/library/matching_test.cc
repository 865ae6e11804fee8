/*
 * Feeds tables of names through the title functions and compares each result with a literal
 * written in the row. The three tests follow a scan's use of a title: a file name becomes a search
 * title and year, the candidates found are judged weak or not, and a title is reduced to its sort
 * key. They share no state, so they run in any order.
 */
#include "library/matching.h"

#include <gtest/gtest.h>

#include "library/scan_internal.h"

namespace library {
namespace {

// The rows that fix the choice between words matter most: in "Blade.Runner.2049.2017" both numbers
// could be years, and only the 2017 that ends the title is taken out. "French" before 1971 stays
// in the title, while FRENCH after 2011 ends it.
TEST(MatchQueryOf, TitleAndYearOfReleaseNames) {
  struct Case {
    std::string file, title;
    std::optional<int> year;
  };
  const Case cases[] = {
      {"Amélie (2001).mkv", "Amélie", 2001},
      {"Inception WEBDL.mkv", "Inception", std::nullopt},
      {"Inception.2010.1080p.WEB-DL.x264-GROUP.mkv", "Inception", 2010},
      {"The.Matrix.1999.FRENCH.720p.BluRay.x264.mkv", "The Matrix", 1999},
      {"Le.Fabuleux.Destin.2001.TRUEFRENCH.1080p.HDLight.x265.mkv", "Le Fabuleux Destin", 2001},
      {"Alien.1979.MULTi.VFF.1080p.BluRay.mkv", "Alien", 1979},
      {"Blade.Runner.2049.2017.mkv", "Blade Runner 2049", 2017},
      {"Spider-Man.2002.mkv", "Spider-Man", 2002},
      {"Spring.Breakers.2012.mp4", "Spring Breakers", 2012},
      {"Multiple.Choices.mkv", "Multiple Choices", std::nullopt},
      {"The French Connection 1971 1080p.mkv", "The French Connection", 1971},
      {"Intouchables 2011 FRENCH.avi", "Intouchables", 2011},
      {"Inception 2010 Directors Cut.mkv", "Inception", 2010},
      {"[YTS.MX] Parasite [2019] [1080p].mp4", "Parasite", 2019},
      {"Les_Choristes_(2004)_DVDRip.avi", "Les Choristes", 2004},
      {"Heat - 1995 - MULTi-VF2 2160p.mkv", "Heat", 1995},
      {"1917.mkv", "1917", std::nullopt},
      {"1917 (2019).mkv", "1917", 2019},
      {"Web.of.Lies.mkv", "Web of Lies", std::nullopt},
      {"Film2010.mkv", "Film2010", std::nullopt},
      {"Mr. Nobody", "Mr Nobody", std::nullopt},
      {"noext", "noext", std::nullopt},
      {".hidden", "hidden", std::nullopt},
      {"", "", std::nullopt},
      {"1080p.mkv", "1080p", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row, which the comparison of two structs would not do by itself.
    SCOPED_TRACE(c.file);
    EXPECT_EQ(MatchQueryOf(c.file), (MatchQuery{c.title, c.year}));
  }
}

TEST(IsWeakMatch, AFarTitleOrATieAsksForALook) {
  // Sets only the title and date of a candidate; its other fields keep their defaults.
  const auto movie = [](std::string title, std::string date) {
    MovieInfo m;
    m.title = std::move(title);
    m.releaseDate = std::move(date);
    return m;
  };
  EXPECT_FALSE(IsWeakMatch("Amelie", 2001, {movie("Amélie", "2001-04-25")}));
  EXPECT_FALSE(IsWeakMatch("Le Parrain", std::nullopt, {movie("Le Parrain", "1972-03-14")}));
  EXPECT_TRUE(IsWeakMatch("Zzz Inconnu", std::nullopt, {movie("Le Parrain", "1972-03-14")}));
  // Two films of one name and no year to tell them apart.
  EXPECT_TRUE(IsWeakMatch("Dune", std::nullopt,
                          {movie("Dune", "2021-09-15"), movie("Dune", "1984-12-14")}));
  // The same two candidates are no longer a tie, since the year 2021 fits one of them.
  EXPECT_FALSE(
      IsWeakMatch("Dune", 2021, {movie("Dune", "2021-09-15"), movie("Dune", "1984-12-14")}));
  // Both sides fold to the four letters "lete": distance 0 over 4 gives 1 - 0/4 = 1.
  EXPECT_DOUBLE_EQ(TitleSimilarity("L'Été", "lete"), 1.0);
}

TEST(TitleSortKey, SetsLeadingArticlesAside) {
  // An article counts only as a whole word with something after it, so "Lea" and a lone "The"
  // stay. Both the straight and the curly apostrophe end "L". "À" is no article, so the accent has
  // to count when the article is looked for, though the key drops it.
  const std::pair<const char*, const char*> cases[] = {
      {"Le Parrain", "parrain"},
      {"Les Misérables", "miserables"},
      {"L'Été meurtrier", "ete meurtrier"},
      {"L’Arnaque", "arnaque"},
      {"The Matrix", "matrix"},
      {"A Beautiful Mind", "beautiful mind"},
      {"An Education", "education"},
      {"À bout de souffle", "a bout de souffle"},
      {"Léon", "leon"},
      {"Lea", "lea"},
      {"The", "the"},
      {"Amélie", "amelie"},
  };
  for (const auto& [title, key] : cases) EXPECT_EQ(TitleSortKey(title), key) << title;
}

}  // namespace
}  // namespace library
