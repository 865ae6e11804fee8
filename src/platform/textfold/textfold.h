// textfold: text folded for a search that ignores letter case and accents in Latin scripts:
// "AMÉLIE", "Amélie" and "amelie" all fold to "amelie". ASCII letters are lowered; the letters
// of Latin-1, Latin Extended-A, Extended-B (with the IPA extensions) and Extended Additional
// lose their case and accents (œ and æ become "oe" and "ae", ß "ss", þ "th", ǅ "dz", ș "s",
// ẳ "a"); combining accents (text in decomposed form) are dropped; control characters become
// spaces. Typographic signs fold to the ones a keyboard types: apostrophes and single quotation
// marks to "'" (’ ‘ ʼ), hyphens and dashes to "-", no-break and other spaces to " ". Every other
// character, and bytes that are not UTF-8, pass unchanged, so other scripts are matched exactly
// as they are written. Header of a pure function: call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace textfold {

std::string ForSearch(std::string_view text);

// Appends the folded `text` to `out` (ForSearch without a string of its own).
void AppendForSearch(std::string_view text, std::string& out);

}  // namespace textfold
