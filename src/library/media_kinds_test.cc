// What a scan makes of the files of a real-looking download folder, and the tags it reads in
// their names.

#include "library/media_kinds.h"

#include <gtest/gtest.h>

namespace library {
namespace {

// Covers each FileKind with at least one path. Many rows come in pairs that differ by the one
// detail that decides, such as "sample" against "samples".
TEST(KindOf, KeepsOnlyFilmsOutOfARealLookingFolder) {
  struct Case {
    const char* path;
    FileKind kind;
  };
  // Some rows look like another kind on purpose. "@eaDir/Inception.mkv/" is a folder named like a
  // video, "Inception.mkv.part" has "part" as its extension, "Film.1920x1080" must not read as an
  // episode, and the lone "S" in "Fast.and.Furious.S" has no digits after it.
  const Case cases[] = {
      {"Inception.2010.1080p.mkv", FileKind::kFilm},
      {"Amélie (2001)/Amélie.2001.MULTi.2160p.UHD.MKV", FileKind::kFilm},
      {"old/Film.DivX", FileKind::kFilm},
      {"Disque/Film.m2ts", FileKind::kFilm},
      {"Le Sample du Diable.mkv", FileKind::kOther},  // "sample" as a word of its own
      {"Samples.of.Life.mkv", FileKind::kFilm},       // "samples" is another word
      {"Inception/sample.mkv", FileKind::kOther},
      {"Inception/Inception-trailer.mp4", FileKind::kOther},
      {"Inception/Extras/Making of.mkv", FileKind::kOther},
      {"Inception/BEHIND THE SCENES/a.mkv", FileKind::kOther},
      {"Inception/Featurettes/x/y.mkv", FileKind::kOther},
      {"Inception/Sample/Inception.mkv", FileKind::kOther},
      {"@eaDir/Inception.mkv/SYNOFILE_THUMB_XL.jpg", FileKind::kOther},
      {"@eaDir/Inception.mkv", FileKind::kOther},
      {".Trash-1000/files/Old.mkv", FileKind::kOther},
      {"$RECYCLE.BIN/Old.mkv", FileKind::kOther},
      {"#recycle/Old.mkv", FileKind::kOther},
      {"System Volume Information/x.mkv", FileKind::kOther},
      {"lost+found/x.mkv", FileKind::kOther},
      {".DS_Store", FileKind::kOther},
      {"._Inception.mkv", FileKind::kOther},
      {"Thumbs.db", FileKind::kOther},
      {"README.txt", FileKind::kOther},
      {"Inception/movie.nfo", FileKind::kOther},
      {"Inception/cover.jpg", FileKind::kOther},
      {"Inception.torrent", FileKind::kOther},
      {"Inception.mkv.part", FileKind::kOther},
      {"noext", FileKind::kOther},
      {"Inception/Inception.fr.srt", FileKind::kSubtitle},
      {"Inception/Inception.ASS", FileKind::kSubtitle},
      {"Dark.S01E02.1080p.mkv", FileKind::kEpisode},
      {"Dark S01 E03.mkv", FileKind::kEpisode},
      {"dark.s1.e4.mkv", FileKind::kEpisode},
      {"Friends 1x02 The One.avi", FileKind::kEpisode},
      {"Film.1920x1080.mkv", FileKind::kFilm},
      {"Fast.and.Furious.S.mkv", FileKind::kFilm},
  };
  for (const Case& c : cases) {
    // The path is printed because a bare FileKind value would not tell which row failed.
    EXPECT_EQ(KindOf(c.path), c.kind) << c.path;
  }
}

TEST(KindOf, JudgesTheFoldersBelowTheRootOnly) {
  // A save path named "Extras" is scanned like any other: only the path below it is judged.
  EXPECT_EQ(KindOf("Film.mkv"), FileKind::kFilm);
  // "Extras.2010.mkv" is the last component, so it is tested as a file name and not against the
  // skipped folders.
  EXPECT_EQ(KindOf("a/Extras.2010.mkv"), FileKind::kFilm);
}

TEST(SubtitleLanguageOf, ReadsTheTagBeforeTheExtension) {
  // The rows with "" end in two ways: "Inception" has no separator and so no tag at all, while
  // "2010" and "klingon" are read as tags but stand for no language in the table.
  const std::pair<const char*, const char*> cases[] = {
      {"Inception.fr.srt", "fr"},      {"Inception.fre.srt", "fr"},
      {"Inception.French.srt", "fr"},  {"Inception.FR.forced.srt", "fr"},
      {"Inception.eng.sdh.srt", "en"}, {"Inception_en.vtt", "en"},
      {"Inception.srt", ""},           {"Inception.2010.srt", ""},
      {"Inception.klingon.srt", ""},
  };
  for (const auto& [name, language] : cases) EXPECT_EQ(SubtitleLanguageOf(name), language) << name;
}

TEST(ResolutionOfName, ReadsTheStatedResolution) {
  EXPECT_EQ(ResolutionOfName("Film.2010.2160p.mkv"), 2160);
  // "4K" has no "p" and is in upper case: it is found because words are lowered before they are
  // compared.
  EXPECT_EQ(ResolutionOfName("Film 4K HDR.mkv"), 2160);
  EXPECT_EQ(ResolutionOfName("Film.1080p.WEB-DL.mkv"), 1080);
  EXPECT_EQ(ResolutionOfName("Film.720p.mkv"), 720);
  EXPECT_EQ(ResolutionOfName("Film.mkv"), std::nullopt);
}

// Parts of one film must share `rest`, or they could not be brought together: "Le Parrain CD1" and
// "Le.Parrain.cd2" both give "le parrain".
TEST(PartOfName, FindsTheCDOrPartTagAndTheNameWithoutIt) {
  struct Case {
    const char* name;
    int number;
    const char* rest;
  };
  // The brackets of "Film [disc2]" stay behind when the tag is cut out, as "film [ ]"; they then
  // collapse into one trailing space, which is dropped.
  const Case cases[] = {
      {"Le Parrain CD1.avi", 1, "le parrain"},
      {"Le.Parrain.cd2.avi", 2, "le parrain"},
      {"Titanic - Part 2 - 1997.mkv", 2, "titanic 1997"},
      {"Titanic.pt1.mkv", 1, "titanic"},
      {"Film [disc2].mkv", 2, "film"},
  };
  for (const Case& c : cases) {
    const auto part = PartOfName(c.name);
    // ASSERT ends the test here, since reading through an empty optional below would be undefined.
    ASSERT_TRUE(part) << c.name;
    EXPECT_EQ(part->number, c.number) << c.name;
    EXPECT_EQ(part->rest, c.rest) << c.name;
  }
  // Each name misses one condition: no number after "Part", "part" inside a word, no number again,
  // and a part number of 0.
  for (const char* none : {"Partir.mkv", "Apartment 2.mkv", "Jurassic Part.mkv", "CD0 Film.mkv"}) {
    EXPECT_FALSE(PartOfName(none)) << none;
  }
}

}  // namespace
}  // namespace library
