// Helpers of the media unit's tests: films made by ffmpeg from its lavfi sources at test time,
// in a temporary folder removed with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "media/child.h"

namespace media::testfilms {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnetto-media-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A film of `seconds` with a test picture and a tone: H.264 (keyframe every `gop` frames at 24
// per second) and AAC unless `codecs` says otherwise; "" when ffmpeg failed.
inline std::string MakeFilm(const std::filesystem::path& file, int seconds,
                            std::vector<std::string> codecs = {}, int gop = 48) {
  std::vector<std::string> args{"ffmpeg", "-v",    "error", "-y",
                                "-f",     "lavfi", "-i",    "testsrc2=size=160x120:rate=24",
                                "-f",     "lavfi", "-i",    "sine=frequency=440:sample_rate=48000"};
  if (codecs.empty()) {
    codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop), "-c:a", "aac"};
  }
  args.insert(args.end(), codecs.begin(), codecs.end());
  // Last, so that it bounds the output and not an input `codecs` adds.
  args.insert(args.end(), {"-t", std::to_string(seconds), file.string()});
  const auto run = Run(args, {std::chrono::milliseconds(60000), std::size_t{1} << 20});
  return run && run->exitStatus == 0 ? file.string() : "";
}

}  // namespace media::testfilms
