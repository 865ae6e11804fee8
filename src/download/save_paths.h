// save_paths: the save-path API of the settings page. Each handler answers with HTML fragments
// that htmx swaps into the page: one editable row per save path (Edit / Annuler / Valider /
// Delete), or a notice after a delete. Errors are plain-text answers carrying a JSON message.
// The row markup exists in three variants that differ in their wrapping and in which two
// buttons carry type="button"; the page's script functions (enableAllInputPath,
// disableAllInputPath, checkGlobalState, hide) drive them through data attributes, since the
// pages allow no inline handler or style (Annuler and Valider start hidden by class).
// Every text value placed in the markup is HTML-escaped; ids are written as decimal numbers.
// Threads: the handlers keep no state; they share only the database handle.
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "models/models.h"
#include "platform/http/http.h"

namespace download {

http::Handler CreateSavePath(db::Db& db);   // POST "/api/pathDownload/create"
http::Handler UpdateSavePath(db::Db& db);   // PUT "/api/pathDownload/update/{id}"
http::Handler DeleteSavePath(db::Db& db);   // DELETE "/api/pathDownload/delete/{id}"
http::Handler ReadAllSavePath(db::Db& db);  // GET "/api/pathDownload/all/"
// POST "/api/pathDownload/folder/{id}": creates the folder of save path {id} (and its parents)
// when it is missing, so a path added before its folder existed becomes usable. Only a stored
// path is ever created, never one the client names. 200 {"path","status":"created"|"exists"};
// 404/500 as update for the row; 400 {"error": "Chemin vide"}; 500 {"error": "Dossier
// impossible à créer : <reason>", "reason": "<reason>"} (FolderFailureText). Logs "Dossier
// créé : <path>" on the standard log.
http::Handler CreateSavePathFolder(db::Db& db);

// Why a folder could not be made, for the person on the settings page, from the system's error
// number: a French sentence for the reasons met there (no right to write, a file in the way, a
// missing or overlong part, a read-only or full disk), else "erreur du système (EIO)".
std::string FolderFailureText(int err);

// Which answer a row is part of; see the file comment.
enum class RowVariant { Create, Update, List };

// The markup of one save path in the given variant.
std::string SavePathRow(const models::PathDownload& path, RowVariant variant);

// The answer of a successful delete: a dismissable notice, hidden by the page's hide().
extern const std::string_view kDeleteNotice;

}  // namespace download
