// posters: the film posters kept on disk, one file per TMDB poster path ("/abc.jpg" is kept as
// <dir>/abc.jpg), fetched once from the image service and served from disk after. Only poster
// paths of the service's form ("/" then letters, digits, "_" or "-", and a .jpg, .jpeg, .png or
// .webp extension) are fetched or looked up, so a path never names a file outside the folder.
// The folder is made on the first poster kept. A poster is written to a temporary file and
// renamed into place, so a reader never sees half an image.
// Threads: any number of threads may use one store at once; two fetches of the same poster both
//   write it whole and the later rename wins.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "library/tmdb.h"
#include "platform/result.h"

namespace library {

class PosterStore {
 public:
  // `dir`: where the posters live, e.g. "varnetto_data/posters" beside the database.
  explicit PosterStore(std::filesystem::path dir);

  static bool ValidPosterPath(std::string_view posterPath);
  // The file of a kept poster, or nullopt when it has not been kept (or the path is not valid).
  std::optional<std::filesystem::path> Find(std::string_view posterPath) const;
  // Fetches the poster through `tmdb` unless it is kept already. An invalid path does nothing.
  Status Fetch(std::stop_token stop, const TMDBClient& tmdb, std::string_view posterPath) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  Status keep(std::string_view posterPath, const std::string& bytes) const;

  std::filesystem::path dir_;
};

// The data folder beside the database file at `dbPath`: "<its folder>/varnetto_data".
std::filesystem::path DataDirBeside(const std::string& dbPath);

}  // namespace library
