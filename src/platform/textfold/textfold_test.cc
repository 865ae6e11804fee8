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
      {"2 × 3 ÷ 1", "2 × 3 ÷ 1"},                            // not letters: as they are
      {"Брат, Ελλάδα, 七人の侍", "Брат, Ελλάδα, 七人の侍"},  // other scripts: as they are
      {"tab\tand\nline", "tab and line"},                    // control characters become spaces
      {"\xc3", "\xc3"},                                      // a cut sequence passes unchanged
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ForSearch(c.text), c.folded);
  }
}

}  // namespace
}  // namespace textfold
