/*
 * Finds the subtitles that go with a film and turns them into WebVTT text by running ffmpeg. Names
 * come first: the words between the film's stem and a file's extension are looked up in a fixed
 * language table, and each matching file becomes a Sidecar. Conversion then goes through Run with
 * a time limit and an output limit, and one shared check decides whether what ffmpeg printed is a
 * usable track. Files get an encoding test on their first bytes beforehand; streams inside the
 * film do not. Nothing is kept between calls.
 */
#include "media/subtitles.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "media/child.h"
#include "platform/ascii.h"

namespace media {
namespace fs = std::filesystem;
namespace {

struct KnownLanguage {
  std::string_view code;
  std::string_view name;
  // Compared exactly with a folded tag, so entries must be lower case and without accents. Unused
  // places hold "", which the lookup skips; "fr" already fills all eight.
  std::array<std::string_view, 8> tags;
};

// The tags met in release names and stream tags (ISO 639-1, both ISO 639-2 forms, the English
// and native names, the French release tags).
constexpr KnownLanguage kLanguages[] = {
    {"fr", "Français", {"fr", "fre", "fra", "french", "francais", "vf", "vff", "vfq"}},
    {"en", "Anglais", {"en", "eng", "english", "anglais", "vo", "", "", ""}},
    {"es", "Espagnol", {"es", "spa", "spanish", "espanol", "castellano", "", "", ""}},
    {"de", "Allemand", {"de", "ger", "deu", "german", "deutsch", "allemand", "", ""}},
    {"it", "Italien", {"it", "ita", "italian", "italiano", "italien", "", "", ""}},
    {"pt", "Portugais", {"pt", "por", "portuguese", "portugues", "portugais", "", "", ""}},
    {"nl", "Néerlandais", {"nl", "dut", "nld", "dutch", "nederlands", "", "", ""}},
    {"ja", "Japonais", {"ja", "jpn", "japanese", "japonais", "", "", "", ""}},
    {"zh", "Chinois", {"zh", "chi", "zho", "chinese", "chinois", "", "", ""}},
    {"ko", "Coréen", {"ko", "kor", "korean", "coreen", "", "", "", ""}},
    {"ru", "Russe", {"ru", "rus", "russian", "russe", "", "", "", ""}},
    {"ar", "Arabe", {"ar", "ara", "arabic", "arabe", "", "", "", ""}},
    {"pl", "Polonais", {"pl", "pol", "polish", "polonais", "", "", "", ""}},
    {"sv", "Suédois", {"sv", "swe", "swedish", "suedois", "", "", "", ""}},
    {"da", "Danois", {"da", "dan", "danish", "danois", "", "", "", ""}},
    {"fi", "Finnois", {"fi", "fin", "finnish", "finnois", "", "", "", ""}},
    {"no", "Norvégien", {"no", "nor", "nob", "norwegian", "norvegien", "", "", ""}},
    {"tr", "Turc", {"tr", "tur", "turkish", "turc", "", "", "", ""}},
    {"he", "Hébreu", {"he", "heb", "hebrew", "hebreu", "", "", "", ""}},
    {"el", "Grec", {"el", "gre", "ell", "greek", "grec", "", "", ""}},
};

constexpr std::string_view kFormats[] = {"srt", "ass", "ssa", "vtt"};

// Lower case, "ç"/"é"/"ñ" folded to their letter, so that "Français" and "Español" are known.
std::string foldTag(std::string_view tag) {
  // ToLower leaves non-ASCII bytes alone, which is why the table below also lists capital accented
  // letters: "FRANÇAIS" becomes "franÇais" here, then "francais".
  std::string out = ascii::ToLower(tag);
  const std::pair<std::string_view, char> accents[] = {{"\xC3\xA7", 'c'}, {"\xC3\xA9", 'e'},
                                                       {"\xC3\xA8", 'e'}, {"\xC3\xB1", 'n'},
                                                       {"\xC3\x87", 'c'}, {"\xC3\x89", 'e'}};
  for (const auto& [from, to] : accents) {
    // Two bytes shrink to one ASCII letter, so searching again from the same position cannot match
    // the replacement and the loop ends.
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
      out.replace(at, from.size(), 1, to);
    }
  }
  return out;
}

std::string readHead(const fs::path& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  // Cuts the buffer to what was really read. A file that cannot be opened gives an empty string,
  // which IsUTF8 accepts, leaving ffmpeg to report the failure.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

Result<std::string> webvttOf(const RunOutput& out) {
  // The header is checked as well as the exit status, so a run that ends with 0 but prints no
  // track is still an error.
  if (out.exitStatus != 0 || !out.out.starts_with("WEBVTT")) {
    return Fail(ErrorCode::Invalid, "ffmpeg cannot read these subtitles");
  }
  return out.out;
}

// 16 MiB (16,777,216 bytes), the output limit given to Run for files and streams alike.
constexpr std::size_t kMaxSubtitleBytes = std::size_t{16} << 20;

}  // namespace

std::optional<Language> LanguageOfTag(std::string_view tag) {
  const std::string folded = foldTag(tag);
  if (folded.empty()) return std::nullopt;
  for (const KnownLanguage& language : kLanguages) {
    for (const std::string_view known : language.tags) {
      if (!known.empty() && known == folded) {
        return Language{std::string(language.code), std::string(language.name)};
      }
    }
  }
  return std::nullopt;
}

bool IsUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass
      // U+10FFFF; both end in the final else, as does a continuation byte standing where a
      // character should start.
      extra = 0;
    } else if ((c >> 5) == 0x6 && c >= 0xC2) {
      extra = 1;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
    } else if ((c >> 3) == 0x1E && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // A sequence cut by the end of the text (a file read in part) counts as whole.
    if (i + extra >= text.size()) return true;
    for (std::size_t k = 1; k <= extra; ++k) {
      // This is what usually exposes Windows-1252: in "d\xE9j\xE0 vu", 0xE9 announces two
      // continuation bytes, but "j" (0x6A) is not one.
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::vector<Sidecar> FindSidecars(const fs::path& film) {
  std::vector<Sidecar> found;
  const std::string stem = film.stem().string();
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(film.parent_path(), ec)) {
    // A link could lead out of the save path: only plain files lying here are served.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    const std::string ext = ascii::ToLower(entry.path().extension().string());
    if (ext.size() < 2) continue;
    const std::string format = ext.substr(1);
    if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats)) continue;
    // The size test keeps the subtraction below from wrapping: for the film "Film.srt.mkv", the
    // file "Film.srt" starts with the stem but has no room left for its extension.
    if (!name.starts_with(stem) || name.size() < stem.size() + ext.size()) continue;
    Sidecar sidecar{entry.path(), format, std::nullopt, false};
    // The tags between the film's name and the extension: ".fr", ".French.forced".
    std::string tags = name.substr(stem.size(), name.size() - stem.size() - ext.size());
    std::size_t start = 0;
    // ".English.forced" splits into "", "English" and "forced". Unknown words change nothing, and
    // when several languages are named the last one wins.
    while (start < tags.size()) {
      std::size_t end = tags.find_first_of("._- []()", start);
      if (end == std::string::npos) end = tags.size();
      const std::string tag = tags.substr(start, end - start);
      if (ascii::ToLower(tag) == "forced") sidecar.forced = true;
      if (auto language = LanguageOfTag(tag)) sidecar.language = std::move(language);
      start = end + 1;
    }
    found.push_back(std::move(sidecar));
  }
  // Directory order is unspecified; sorting gives callers a stable list.
  std::sort(found.begin(), found.end(),
            [](const Sidecar& a, const Sidecar& b) { return a.path < b.path; });
  return found;
}

Result<std::string> SidecarToWebVTT(const ProbeTools& tools, const Sidecar& sidecar,
                                    std::stop_token stop) {
  std::vector<std::string> args{tools.ffmpeg, "-nostdin", "-v", "error"};
  if (!IsUTF8(readHead(sidecar.path, std::size_t{1} << 20))) {
    // An input option, so it must come before the -i it applies to.
    args.insert(args.end(), {"-sub_charenc", "CP1252"});
  }
  args.insert(args.end(),
              {"-i", "file:" + sidecar.path.string(), "-map", "0:s:0", "-f", "webvtt", "-"});
  const RunOutput out =
      TRY(Run(args, {std::chrono::milliseconds(20000), kMaxSubtitleBytes}, std::move(stop)));
  return webvttOf(out);
}

Result<std::string> StreamToWebVTT(const ProbeTools& tools, const fs::path& film,
                                   std::int64_t subtitleOrder, std::stop_token stop) {
  // The whole file is read to gather one stream's cues: a long film takes a while.
  const RunOutput out =
      TRY(Run({tools.ffmpeg, "-nostdin", "-v", "error", "-i", "file:" + film.string(), "-map",
               "0:s:" + std::to_string(subtitleOrder), "-f", "webvtt", "-"},
              {tools.keyframesLimit, kMaxSubtitleBytes}, std::move(stop)));
  return webvttOf(out);
}

}  // namespace media
