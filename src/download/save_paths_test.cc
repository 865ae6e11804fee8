// The reasons the settings page gives when a save path's folder cannot be made.

#include "download/save_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace download {
namespace {

TEST(FolderFailureText, SaysInFrenchWhyTheFolderCouldNotBeMade) {
  struct Case {
    int err;
    std::string text;
  };
  const Case cases[] = {
      {EACCES, "accès refusé : le serveur n’a pas le droit d’écrire à cet endroit"},
      {EPERM, "accès refusé : le serveur n’a pas le droit d’écrire à cet endroit"},
      {EEXIST, "un fichier porte déjà ce nom"},
      {ENOENT, "une partie du chemin n’existe pas"},
      {ENOTDIR, "une partie du chemin est un fichier, pas un dossier"},
      {EROFS, "le disque est en lecture seule"},
      {ENOSPC, "le disque est plein"},
      {ENAMETOOLONG, "le chemin, ou l’un de ses noms, est trop long"},
      // Anything else is named by its symbol, or by its number when it has none.
      {EIO, "erreur du système (EIO)"},
      {ELOOP, "erreur du système (ELOOP)"},
      {9999, "erreur du système (n° 9999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(FolderFailureText(c.err), c.text);
  }
}

}  // namespace
}  // namespace download
