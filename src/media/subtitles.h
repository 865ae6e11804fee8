// subtitles: the subtitles of a film as WebVTT tracks: the text files beside it (.srt, .ass,
// .ssa, .vtt, whose names start with the film's and whose language is the tag before the
// extension: "Film.fr.srt", "Film.fre.srt", "Film.French.forced.srt") and its own text streams;
// its picture streams (PGS, VobSub) are listed as not shown.
//   LanguageOfTag  a tag or stream language ("fr", "fre", "fra", "French", "VFF") as a BCP 47
//                  code ("fr") and its French name ("Français"); nullopt for an unknown tag.
//   FindSidecars   the subtitle files beside the film (regular files, no links), by name.
//   ToWebVTT       a subtitle file or a film's text stream converted by ffmpeg; a file that is
//                  not valid UTF-8 is read as Windows-1252, the usual encoding of older files.
// Threads: stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/probe.h"
#include "platform/result.h"

namespace media {

struct Language {
  std::string code;  // "fr"
  std::string name;  // "Français"
};

std::optional<Language> LanguageOfTag(std::string_view tag);

struct Sidecar {
  std::filesystem::path path;
  std::string format;  // "srt", "ass", "ssa", "vtt"
  std::optional<Language> language;
  bool forced = false;
};

std::vector<Sidecar> FindSidecars(const std::filesystem::path& film);

// Whether `text` is UTF-8; a sequence cut by its end counts as whole (a file read in part).
bool IsUTF8(std::string_view text);

Result<std::string> SidecarToWebVTT(const ProbeTools& tools, const Sidecar& sidecar,
                                    std::stop_token stop = {});
Result<std::string> StreamToWebVTT(const ProbeTools& tools, const std::filesystem::path& film,
                                   std::int64_t subtitleOrder, std::stop_token stop = {});

}  // namespace media
