#include "platform/textfold/textfold.h"

#include <gtest/gtest.h>

#include <string>

namespace textfold {
namespace {

TEST(ForSearch, FoldsCaseAndAccentsOfLatinScriptsOnly) {
  struct Case {
    std::string text, folded;
  };
  const Case cases[] = {
      {"Amélie", "amelie"},
      {"AMÉLIE", "amelie"},
      {"Ame\xcc\x81lie", "amelie"},  // decomposed: e and a combining acute accent
      {"Le Fabuleux Destin d'Amélie Poulain", "le fabuleux destin d'amelie poulain"},
      {"Œdipe roi", "oedipe roi"},
      {"Straße", "strasse"},
      {"ÇA, Ÿ, Ñ, Æ, Ø, Þ, Ł, Ğ, İ, Ĳ, Ž, ſ", "ca, y, n, ae, o, th, l, g, i, ij, z, s"},
      {"àáâãäåçèéêëìíîïñòóôõöøùúûüýÿ", "aaaaaaceeeeiiiinoooooouuuuyy"},
      {"L’Homme qui rit", "l'homme qui rit"},            // the typographic apostrophe
      {"‘Ô’ ʼ′", "'o' ''"},                              // quotation marks, modifier, prime
      {"Spider‐Man – 2 — fin", "spider-man - 2 - fin"},  // hyphen and dashes
      {"Astérix : Le Domaine", "asterix : le domaine"},  // no-break spaces
      {"ǅ ǈ ǋ Ǳ ǳ ƕ", "dz lj nj dz dz hv"},              // Latin Extended-B digraphs
      {"Ștefan, Țara, Ơ, ư, Ǎ, Ɗɗ, Əə", "stefan, tara, o, u, a, dd, əə"},
      {"Mùa hè chiều thẳng đứng", "mua he chieu thang dung"},  // Vietnamese
      {"ẞ Ỻ Ḃ", "ss ll b"},                                    // Latin Extended Additional
      {"“guillemets” « » … ǝ", "“guillemets” « » … ǝ"},        // left as they are
      {"2 × 3 ÷ 1", "2 × 3 ÷ 1"},                              // not letters: as they are
      {"Брат, Ελλάδα, 七人の侍", "Брат, Ελλάδα, 七人の侍"},    // other scripts: as they are
      {"tab\tand\nline", "tab and line"},                      // control characters become spaces
      {"\xc3", "\xc3"},                                        // a cut sequence passes unchanged
      {"\xe2\x80", "\xe2\x80"},                                // a cut three-byte one too
      {"\xe0\x81\x81 \xed\xa0\x80", "\xe0\x81\x81 \xed\xa0\x80"},  // overlong, surrogate
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ForSearch(c.text), c.folded);
  }
}

}  // namespace
}  // namespace textfold
