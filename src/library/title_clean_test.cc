/*
 * Pins down how cleanMovieName turns file names into search titles. Each test passes a table of
 * names and expected titles to one helper, which compares them exactly. The tables also record the
 * harm done to real words, so a change to the token list shows up here.
 */
#include "library/title_clean.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace library {
namespace {

// Views without ownership, which suits the string literals used in the tables.
struct Case {
  std::string_view file, title;
};

void expectTitles(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the file in any failure message, since all rows of a table share one check.
    SCOPED_TRACE(c.file);
    EXPECT_EQ(cleanMovieName(c.file), c.title);
  }
}

// A removed token leaves no space behind, so "Spider-Man" closes up to "SpiderMan", and of two
// extensions only the last goes.
TEST(CleanMovieName, WorkedExamples) {
  expectTitles({{"The.Matrix.1999.FRENCH.720p.BluRay.x264.mkv", "The Matrix"},
                {"Le.Fabuleux.Destin.2001.TRUEFRENCH.1080p.HDLight.x265.mkv", "Le Fabuleux Destin"},
                {"Alien.1979.MULTi.VFF.1080p.BluRay.mkv", "Alien"},
                {"Blade.Runner.2049.2017.mkv", "Blade Runner"},
                {"Spider-Man.2002.mkv", "SpiderMan"},
                {"Spring.Breakers.2012.mp4", "Spr Breakers"},
                {"Multiple.Choices.mkv", "ple Choices"},
                {"archive.tar.gz", "archive tar"},
                {"noext", "noext"},
                {".hidden", ""}});
}

// Only 1900 to 2099 count as years. A letter, digit or underscore next to the number prevents a
// match, while a hyphen does not.
TEST(CleanMovieName, YearsStandAsWholeWordsOnly) {
  expectTitles({{"Film2010.mkv", "Film2010"},
                {"1899.1900.2099.2100.mkv", "1899 2100"},
                {"Heat_1995.mkv", "Heat_1995"},
                {"Heat-1995.mkv", "Heat"},
                {"12000.mkv", "12000"}});
}

// In "Amkvb.webrip.4K.H264.txt" the "mkv" goes from inside the first word, which joins "A" and
// "b".
TEST(CleanMovieName, TokensIgnoreLetterCaseAndWordBounds) {
  expectTitles({{"A.MULTi.mkv", "A"},
                {"A.Multi.mkv", "A"},
                {"A.MULTI.mkv", "A"},
                {"Bluebird.avi", "bird"},  // "blue" inside a word goes
                {"BLURAY.Blue.x", ""},     // "bluray" wins over "blue" at the same place
                {"Amkvb.webrip.4K.H264.txt", "Ab"},
                {"Wawacity.Truefrench.French.txt", ""}});
}

// White space is trimmed at the ends in its Unicode forms as well, but inside a title only ASCII
// runs are collapsed, so an inner no-break space stays.
TEST(CleanMovieName, ExtensionAndWhiteSpace) {
  expectTitles({{"", ""},
                {"a.b.c", "a b"},
                {"name.", "name"},  // nothing after the last ".": it only becomes a space
                {"..", ""},
                {"Am\xe9lie.av\xe9", "Am\xe9lie"},  // not UTF-8: the extension goes all the same
                {"  Le   Cercle\t\tRouge  .mkv", "Le Cercle Rouge"},
                {"\xc2\xa0"
                 "Amelie\xc2\xa0.mkv",
                 "Amelie"},  // no-break spaces at the ends
                {"Les\xc2\xa0"
                 "Amants.mkv",
                 "Les\xc2\xa0"
                 "Amants"}});
}

}  // namespace
}  // namespace library
