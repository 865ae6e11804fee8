/*
 * Classifies files and reads tags from their names by text alone, without touching the disk.
 * KindOf walks the folders of a path first, then tests the bare name by extension, by extra words
 * and by episode pattern, and the first test that decides ends it. The tag readers work on the
 * stem, so the extension is never read as a tag. Matching goes two ways: whole words or names
 * lowered and looked up in tables, and RE2 patterns where digits vary. The tables are constant and
 * each pattern is built once, so calls share nothing that changes.
 */
#include "library/media_kinds.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace library {
namespace {

// Entries are lower case and without the dot, because extensionIn lowers the extension and
// compares it whole. The size is written out: keep it equal to the number of entries when adding
// one.
constexpr std::array<std::string_view, 15> kVideoExtensions = {
    "mkv",  "mp4", "m4v", "avi",  "mov", "wmv", "mpg", "mpeg",
    "m2ts", "mts", "ts",  "webm", "ogv", "flv", "divx"};
constexpr std::array<std::string_view, 4> kSubtitleExtensions = {"srt", "ass", "ssa", "vtt"};
// Folders of NAS indexes, recycle bins and a release's extras: nothing below them is a film.
constexpr std::array<std::string_view, 14> kSkippedFolders = {
    "@eadir",         "#recycle",
    "$recycle.bin",   "system volume information",
    "lost+found",     "extras",
    "featurettes",    "trailers",
    "bonus",          "behind the scenes",
    "deleted scenes", "interviews",
    "samples",        "sample"};

// Language tags as release groups write them, to the two-letter code.
struct Language {
  // Lower case, since the tag read from a name is lowered before the comparison.
  std::string_view tag;
  std::string_view code;
};
constexpr Language kLanguages[] = {
    {"fr", "fr"},       {"fre", "fr"},        {"fra", "fr"},     {"french", "fr"},
    {"francais", "fr"}, {"vf", "fr"},         {"vff", "fr"},     {"vfq", "fr"},
    {"en", "en"},       {"eng", "en"},        {"english", "en"}, {"anglais", "en"},
    {"es", "es"},       {"spa", "es"},        {"spanish", "es"}, {"espanol", "es"},
    {"de", "de"},       {"ger", "de"},        {"deu", "de"},     {"german", "de"},
    {"it", "it"},       {"ita", "it"},        {"italian", "it"}, {"pt", "pt"},
    {"por", "pt"},      {"portuguese", "pt"}, {"nl", "nl"},      {"dut", "nl"},
    {"nld", "nl"},      {"dutch", "nl"},      {"ja", "ja"},      {"jpn", "ja"},
    {"japanese", "ja"}, {"ko", "ko"},         {"kor", "ko"},     {"korean", "ko"},
    {"zh", "zh"},       {"chi", "zh"},        {"zho", "zh"},     {"chinese", "zh"},
    {"ru", "ru"},       {"rus", "ru"},        {"russian", "ru"}, {"ar", "ar"},
    {"ara", "ar"},      {"arabic", "ar"}};

// A dot in first place marks a hidden name, not an extension, so ".hidden" gives an empty view.
// Only the last dot counts: "Inception.mkv.part" gives "part", which is no video.
std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Takes the list as `auto` because the arrays differ in size and so in type. A name without an
// extension matches nothing.
bool extensionIn(std::string_view name, const auto& list) {
  const std::string ext = ascii::ToLower(extensionOf(name));
  return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

// Compares the whole folder name, so "Extras" is skipped but "Extras 2010" is not.
bool isSkippedFolder(std::string_view folder) {
  if (folder.starts_with('.')) return true;  // .Trash-1000, .git, .cache …
  const std::string lower = ascii::ToLower(folder);
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), lower) != kSkippedFolders.end();
}

// The words of a name: runs of ASCII letters and digits, lowered.
std::vector<std::string> wordsOf(std::string_view name) {
  // Bytes above 0x7F separate words like punctuation does: in the "C" locale "Amélie" gives "am"
  // and "lie". That is enough for the ASCII tags looked up here, but the words are not fit to show
  // or to search by.
  std::vector<std::string> words;
  std::string word;
  for (char c : name) {
    // The cast is needed because isalnum and tolower are undefined for the negative values that a
    // plain char may hold.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word.
      word.clear();
    }
  }
  // The last word has no separator after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool isExtraName(std::string_view name) {
  const std::vector<std::string> words = wordsOf(StemOf(name));
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "sample" || w == "trailer"; });
}

// The character before "s" must not be a letter or digit, so the pattern cannot start inside a
// word. The one after the episode must not be a digit: "S01E1234" does not match, while
// "S01E02E03" does.
const RE2& seasonEpisode() {
  static const RE2 re("(?i)(?:^|[^a-z0-9])s[0-9]{1,2}[ ._-]?e[0-9]{1,3}(?:[^0-9]|$)");
  return re;
}

// Demanding a non-alphanumeric on both sides keeps picture sizes out: in "1920x1080" the "20x"
// follows a digit. The episode needs two digits at least, so "2x4" does not match either.
const RE2& crossEpisode() {
  static const RE2 re("(?:^|[^0-9a-zA-Z])[0-9]{1,2}x[0-9]{2,3}(?:[^0-9a-zA-Z]|$)");
  return re;
}

// Group 1 is the character before the tag, group 2 the whole tag and group 3 its number.
// PartOfName needs group 2 to cut the tag out without its surroundings, so keep the groups in this
// order.
const RE2& partTag() {
  static const RE2 re(
      "(?i)(^|[ ._\\-\\[(])((?:cd|part|pt|disc|disk)[ ._-]?([0-9]{1,2}))(?:[ ._\\-\\])]|$)");
  return re;
}

std::string_view trimSeparators(std::string_view s) {
  const auto sep = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
  while (!s.empty() && sep(s.front())) s.remove_prefix(1);
  while (!s.empty() && sep(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The result is a view into `name` and lives no longer than its characters do.
std::string_view StemOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool IsVideoName(std::string_view name) { return extensionIn(name, kVideoExtensions); }

bool IsEpisodeName(std::string_view name) {
  const std::string_view stem = StemOf(name);
  return RE2::PartialMatch(stem, seasonEpisode()) || RE2::PartialMatch(stem, crossEpisode());
}

// The order of the tests is the rule. Folders come first, so a subtitle under "Extras" is kOther;
// subtitles come before the extra words, so "Film-trailer.srt" is still kSubtitle.
FileKind KindOf(std::string_view relative) {
  std::string_view rest = relative;
  // Each turn takes one folder off the front; what remains after the last slash is the file name,
  // empty if the path ends in a slash.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    if (isSkippedFolder(rest.substr(0, slash))) return FileKind::kOther;
    rest.remove_prefix(slash + 1);
  }
  const std::string_view name = rest;
  if (name.empty() || name.starts_with('.')) return FileKind::kOther;
  if (extensionIn(name, kSubtitleExtensions)) return FileKind::kSubtitle;
  if (!IsVideoName(name) || isExtraName(name)) return FileKind::kOther;
  return IsEpisodeName(name) ? FileKind::kEpisode : FileKind::kFilm;
}

std::string SubtitleLanguageOf(std::string_view name) {
  // The tags between the dots of the name, read from the extension backwards: "forced" or
  // "sdh" may stand after the language.
  std::string_view stem = StemOf(name);
  // Looks at three tags at most. "Inception.FR.forced.srt" fails on "forced", then finds "fr".
  for (int tags = 0; tags < 3; ++tags) {
    const std::size_t dot = stem.find_last_of("._- ");
    // Without a separator only the first word is left, which is never read as a tag: "French.srt"
    // gives "".
    if (dot == std::string_view::npos) break;
    const std::string tag = ascii::ToLower(stem.substr(dot + 1));
    for (const Language& l : kLanguages) {
      if (l.tag == tag) return std::string(l.code);
    }
    stem = stem.substr(0, dot);
  }
  return "";
}

// The first word that states a resolution wins. Words are compared whole, so "1920x1080" states
// none.
std::optional<int> ResolutionOfName(std::string_view name) {
  for (const std::string& w : wordsOf(StemOf(name))) {
    if (w == "2160p" || w == "4k" || w == "uhd") return 2160;
    if (w == "1440p") return 1440;
    if (w == "1080p" || w == "1080i") return 1080;
    if (w == "720p") return 720;
    if (w == "576p" || w == "576i") return 576;
    if (w == "480p" || w == "480i") return 480;
  }
  return std::nullopt;
}

std::optional<PartTag> PartOfName(std::string_view name) {
  const std::string_view stem = StemOf(name);
  // The pieces filled by the match point into the stem's own characters, which the offset computed
  // from `tag` below depends on.
  re2::StringPiece input(stem.data(), stem.size());
  re2::StringPiece lead, tag, number;
  if (!RE2::PartialMatch(input, partTag(), &lead, &tag, &number)) return std::nullopt;
  PartTag part;
  // The pattern allows one or two digits, so the conversion can neither fail nor overflow.
  part.number = std::stoi(std::string(number));
  if (part.number <= 0) return std::nullopt;
  // In "Titanic - Part 2 - 1997" the tag starts at 10 and is 6 long; trimming leaves "Titanic" and
  // "1997", joined as "titanic 1997".
  const std::size_t start = static_cast<std::size_t>(tag.data() - stem.data());
  const std::string_view before = trimSeparators(stem.substr(0, start));
  const std::string_view after = trimSeparators(stem.substr(start + tag.size()));
  // Separators as spaces, so that "Film.CD1" and "Film CD2" name the same film.
  for (char c : ascii::ToLower(std::string(before) + " " + std::string(after))) {
    // Bytes from 0x80 up belong to UTF-8 letters and are kept, so accented titles stay whole.
    const bool sep =
        static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c));
    if (!sep) {
      part.rest += c;
    } else if (!part.rest.empty() && part.rest.back() != ' ') {
      // Written only after a non-space, so a run of separators gives one space and the key never
      // starts with one.
      part.rest += ' ';
    }
  }
  while (!part.rest.empty() && part.rest.back() == ' ') part.rest.pop_back();
  return part;
}

}  // namespace library
