// title_clean: turns a release-style file name into a plain search title.
// Private to the library unit; the scan calls it for every file it looks up.
// Threads: keeps no state; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace library {

// "The.Matrix.1999.FRENCH.720p.BluRay.x264.mkv" -> "The Matrix". Never fails.
std::string cleanMovieName(std::string_view filename);

}  // namespace library
