// Subtitles: the language of a file's tag, the files found beside a film (links and other films'
// files left out), and their conversion to WebVTT, an older file in Windows-1252 among them.

#include "media/subtitles.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/media_films.h"

namespace media {
namespace {

namespace fs = std::filesystem;

// Covers the three ways a tag reaches the table: as it stands, with ASCII capitals, and with
// accents folded.
TEST(LanguageOfTag, KnowsTheTagsOfReleases) {
  const std::pair<const char*, const char*> cases[] = {
      {"fr", "fr"},       {"fre", "fr"},     {"fra", "fr"}, {"French", "fr"}, {"FRENCH", "fr"},
      {"Français", "fr"}, {"VFF", "fr"},     {"en", "en"},  {"eng", "en"},    {"English", "en"},
      {"ger", "de"},      {"Español", "es"}, {"jpn", "ja"}, {"pt", "pt"},
  };
  for (const auto& [tag, code] : cases) {
    const auto language = LanguageOfTag(tag);
    // Stops the test before the dereference below when a tag is not known.
    ASSERT_TRUE(language) << tag;
    EXPECT_EQ(language->code, code) << tag;
  }
  EXPECT_EQ(LanguageOfTag("fre")->name, "Français");
  // "" takes the early return. "forced" must stay unknown, or it would replace the language found
  // before it in a name such as "Film.en.forced.srt".
  for (const char* unknown : {"", "forced", "1080p", "x264", "sdh", "und"}) {
    EXPECT_FALSE(LanguageOfTag(unknown)) << unknown;
  }
}

TEST(IsUTF8, TellsEncodings) {
  EXPECT_TRUE(IsUTF8("plain"));
  EXPECT_TRUE(IsUTF8("d\xC3\xA9j\xC3\xA0 vu"));
  EXPECT_FALSE(IsUTF8("d\xE9j\xE0 vu"));       // Windows-1252
  EXPECT_FALSE(IsUTF8("\xC0\xAF"));            // an overlong form
  // 0xC3 is at index 15 of 16 bytes and asks for one more, so the check reaches the end of the
  // text and accepts it.
  EXPECT_TRUE(IsUTF8("cut at the end \xC3"));  // a head read in part
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next call reads them. Binary mode keeps "\r\n" and the Windows-1252 bytes as given.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FindSidecars, FindsTheFilmsOwnFilesOnly) {
  testfilms::TempFolder folder;
  const fs::path film = folder.Path() / "Le Film (2001).mkv";
  write(film, "");
  for (const char* name :
       {"Le Film (2001).fr.srt", "Le Film (2001).English.forced.ass", "Le Film (2001).srt",
        "Le Film (2001).nfo", "Autre Film.fr.srt", "Le Film (2001).VTT"}) {
    write(folder.Path() / name, "x");
  }
  // The name passes all the name tests and is_regular_file follows links, so only the is_symlink
  // test leaves this one out.
  fs::create_symlink("/etc/passwd", folder.Path() / "Le Film (2001).de.srt");
  const auto found = FindSidecars(film);
  // Six files are written: ".nfo" fails on its format and "Autre Film" on its stem, which leaves
  // four.
  ASSERT_EQ(found.size(), 4u);
  // The order is by byte value, capitals before small letters: ".E", ".V", ".f", ".s".
  EXPECT_EQ(found[0].path.filename(), "Le Film (2001).English.forced.ass");
  EXPECT_EQ(found[0].format, "ass");
  ASSERT_TRUE(found[0].language);
  EXPECT_EQ(found[0].language->code, "en");
  EXPECT_TRUE(found[0].forced);
  EXPECT_EQ(found[1].path.filename(), "Le Film (2001).VTT");
  // The format is lowered while the path keeps the name's own case.
  EXPECT_EQ(found[1].format, "vtt");
  EXPECT_EQ(found[2].path.filename(), "Le Film (2001).fr.srt");
  EXPECT_EQ(found[2].language->code, "fr");
  EXPECT_EQ(found[3].path.filename(), "Le Film (2001).srt");
  EXPECT_FALSE(found[3].language);
}

TEST(SidecarToWebVTT, ConvertsSubRipAndASSIntoUTF8) {
  testfilms::TempFolder folder;
  const ProbeTools tools;
  // Windows-1252, as older French files are.
  write(folder.Path() / "a.srt",
        "1\r\n00:00:01,500 --> 00:00:04,000\r\nD\xE9j\xE0 l\xE0 !\r\n\r\n");
  // 0xE9 followed by "j" fails IsUTF8, so this call goes through the CP1252 option.
  const auto srt = SidecarToWebVTT(tools, {folder.Path() / "a.srt", "srt", std::nullopt, false});
  ASSERT_TRUE(srt) << srt.error().message;
  EXPECT_TRUE(srt->starts_with("WEBVTT"));
  // WebVTT writes a point where SubRip has a comma, and the hours are left out here.
  EXPECT_NE(srt->find("00:01.500 --> 00:04.000"), std::string::npos) << *srt;
  // Each accented letter is now two bytes: 0xE9 became C3 A9 and 0xE0 became C3 A0.
  EXPECT_NE(srt->find("D\xC3\xA9j\xC3\xA0 l\xC3\xA0 !"), std::string::npos) << *srt;

  write(folder.Path() / "b.ass",
        "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
        "Style: Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
        "MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,"
        "{\\i1}Bonjour{\\i0}\n");
  const auto ass = SidecarToWebVTT(tools, {folder.Path() / "b.ass", "ass", std::nullopt, false});
  ASSERT_TRUE(ass) << ass.error().message;
  EXPECT_NE(ass->find("00:02.000 --> 00:03.000"), std::string::npos) << *ass;
  // Looks for the word alone, so the test does not depend on how the italic codes around it are
  // converted.
  EXPECT_NE(ass->find("Bonjour"), std::string::npos);

  write(folder.Path() / "c.srt", "no subtitles in here");
  // A file with the right extension but no cue must come back as an error, not as an empty track.
  EXPECT_FALSE(SidecarToWebVTT(tools, {folder.Path() / "c.srt", "srt", std::nullopt, false}));
}

TEST(StreamToWebVTT, ExtractsAFilmsTextStream) {
  testfilms::TempFolder folder;
  write(folder.Path() / "in.srt", "1\n00:00:00,500 --> 00:00:01,500\nInside\n\n");
  // "-map 2:s" takes the subtitles from the third input, which has to be in.srt, so MakeFilm must
  // place two inputs before these arguments.
  const std::string film = testfilms::MakeFilm(
      folder.Path() / "film.mkv", 2,
      {"-i", (folder.Path() / "in.srt").string(), "-map", "0:v", "-map", "1:a", "-map", "2:s",
       "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-c:s", "srt"});
  ASSERT_FALSE(film.empty());
  const auto vtt = StreamToWebVTT(ProbeTools{}, film, 0);
  ASSERT_TRUE(vtt) << vtt.error().message;
  // The cue keeps the film's own clock (Matroska shifts it by the sound's first samples).
  EXPECT_NE(vtt->find(" --> 00:01.5"), std::string::npos) << *vtt;
  // The line breaks on both sides check that the cue's text stands alone on its line.
  EXPECT_NE(vtt->find("\nInside\n"), std::string::npos) << *vtt;
  // The film has one subtitle stream, number 0, so "0:s:3" matches nothing and ffmpeg fails.
  EXPECT_FALSE(StreamToWebVTT(ProbeTools{}, film, 3));
}

}  // namespace
}  // namespace media
