// media_kinds: what a scan makes of a file it meets, by its path alone. A film is a video file
// (mkv, mp4, m4v, avi, mov, wmv, mpg, mpeg, m2ts, mts, ts, webm, ogv, flv, divx, in any case)
// that lies in no folder kept out of the library, whose name does not begin with "." and holds
// neither "sample" nor "trailer" as a word of its own, and that is no series episode. Folders kept
// out (with all below them), in any case: names beginning with ".", @eaDir, #recycle,
// $RECYCLE.BIN, System Volume Information, lost+found, extras, featurettes, trailers, bonus,
// behind the scenes, deleted scenes, interviews, samples, sample. A subtitle (srt, ass, ssa, vtt)
// is no film: it belongs to the video of its folder whose name less extension it begins with.
// An episode is a video whose name holds a season and episode as "S01E02" (also "S01 E02",
// "S01.E02") or "1x02".
// Threads: pure functions over their arguments; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace library {

enum class FileKind {
  kFilm,      // looked up and imported
  kEpisode,   // a series episode: kept out, counted
  kSubtitle,  // attached to its video
  kOther,     // anything else: junk, extras, samples, hidden files, other types
};

// `relative`: the file's path below the scanned root ("Film/Extras/a.mkv"), or its bare name
// when the root is the file itself. Only the folders of that path are judged, never the root's.
FileKind KindOf(std::string_view relative);

bool IsVideoName(std::string_view name);
bool IsEpisodeName(std::string_view name);

// The language of a subtitle by the tag before its extension ("Film.fr.srt", "Film.fre.srt",
// "Film.French.forced.srt" -> "fr"); "" when no tag names a known language.
std::string SubtitleLanguageOf(std::string_view name);

// The name without its last extension: "a.b.mkv" -> "a.b".
std::string_view StemOf(std::string_view name);

// The vertical resolution that a release name states: "2160p", "4K", "UHD" -> 2160; "1080p",
// "1080i" -> 1080; "720p" -> 720; "576p" -> 576; "480p" -> 480. nullopt when it states none.
std::optional<int> ResolutionOfName(std::string_view name);

// A multi-part film's part: "CD1", "cd 2", "part1", "Part.2", "pt3", "disc1", "disk 2" standing
// as words of the name. The part number and the name with that tag taken out (the key shared by
// the parts of one film).
struct PartTag {
  int number = 0;
  std::string rest;
};
std::optional<PartTag> PartOfName(std::string_view name);

}  // namespace library
