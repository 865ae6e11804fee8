#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "library/library.h"
#include "library/walk.h"
#include "models/models.h"
#include "platform/log/log.h"
#include "query/query.h"

namespace library {
namespace {

struct DefaultFolder {
  std::string_view name;
  std::string_view path;
};

constexpr DefaultFolder kDefaultFolders[] = {
    {"Film", "upload/Film"}, {"Série", "upload/Série"}, {"Manga", "upload/Manga"}};

constexpr mode_t kFolderMode = 0755;

// Makes `path` and its missing parents, each with kFolderMode less the creation mask.
bool makeFolders(const std::string& path, std::string& error) {
  for (std::size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      error = osError("mkdir", prefix, errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = osError("mkdir", path, ENOTDIR);
    return false;
  }
  return true;
}

bool missing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void CreateDefaultFolder(db::Db& db) {
  for (const DefaultFolder& folder : kDefaultFolders) {
    const std::string path(folder.path);
    // Whatever stands at the path (a folder, a file, something unreadable) counts as existing.
    if (!missing(path)) {
      logging::Out("Dossier déjà existant : ", path);
      continue;
    }
    std::string error;
    if (!makeFolders(path, error)) {
      logging::Out("Erreur lors de la création du dossier ", path, " : ", error);
      continue;
    }
    models::PathDownload row{0, path, std::string(folder.name)};
    // A refused insert ends the whole step: the database is unlikely to take the next rows.
    if (auto created = query::Use(db).PathDownload.Create(row); !created) {
      logging::Out(R"({"error": "Failed to create path"})");
      return;
    }
    logging::Out("Dossier créé : ", path);
  }
}

}  // namespace library
