#include "download/save_paths.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "db/db.h"
#include "platform/http/http.h"
#include "platform/json/json_codec.h"
#include "platform/log/log.h"
#include "query/query.h"

namespace download {
namespace {

constexpr std::string_view kJSON = "application/json";

// Builds the inner block of a row. The record's id ties the parts together: for id 3 the block is
// "path-3" and the buttons target "#path-3", so with "outerHTML" an answer replaces the whole
// block.
std::string rowDiv(const models::PathDownload& p, RowVariant variant) {
  const std::string id = std::to_string(p.ID);
  // A button without a type submits its form in HTML. The variants differ in which button is left
  // that way: Valider for Create, Edit for the others.
  const std::string editType = variant == RowVariant::Create ? " type=\"button\"" : "";
  const std::string validerType = variant == RowVariant::Create ? "" : " type=\"button\"";
  const std::string target = " hx-target=\"#path-" + id + "\" hx-swap=\"outerHTML\"";
  std::string s;
  s += "<div id=\"path-" + id + "\" class=\"path-update grid is-col-min-1\">\n";
  s += "\t<input class=\"input is-primary cell\" name=\"id\" disabled value=\"" + id + "\">\n";
  // Path and name are free text put inside an attribute, so they are escaped; the id is a number
  // and needs none.
  s += "\t<input class=\"input is-primary fff cell\" name=\"path\" value=\"" +
       http::HTMLEscape(p.Path) + "\" disabled>\n";
  s += "\t<input class=\"input is-primary fff cell\" name=\"pathName\" value=\"" +
       http::HTMLEscape(p.PathName) + "\" disabled>\n";
  s += "\t<button class=\"button is-primary is-dark\"" + editType + " id=\"btn-path-edit-" + id +
       "\" hx-trigger=\"click\"" + target + " data-edit-path=\"" + id + "\">Edit</button>\n";
  s += "\t<button class=\"button is-danger is-hidden\" type=\"button\" id=\"btn-path-annuler-" +
       id + "\" data-cancel-path=\"" + id + "\">Annuler</button>\n";
  // The json-enc extension sends the values as JSON, the form UpdateSavePath decodes.
  s += "\t<button class=\"button is-primary is-dark is-hidden\"" + validerType +
       " id=\"btn-path-valider-" + id + "\" hx-put=\"/api/pathDownload/update/" + id +
       "\" hx-trigger=\"click\" data-check-paths" + target +
       " hx-ext=\"json-enc\">Valider</button>\n";
  s += "\t<button class=\"button is-danger\" hx-delete=\"/api/pathDownload/delete/" + id +
       "\" hx-trigger=\"click\"" + target + " hx-confirm=\"Are you sure?\">Delete</button>\n";
  s += "</div>\n";
  return s;
}

// Indents every line of `block` by one more tab.
std::string indent(const std::string& block) {
  std::string out;
  // The tab is added when a line's first character arrives, not right after a line break, so no
  // stray tab follows the last line: "a\nb\n" becomes "\ta\n\tb\n", and an empty block stays
  // empty.
  bool lineStart = true;
  for (char c : block) {
    if (lineStart) out += '\t';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

std::string rowsOf(const std::vector<models::PathDownload>& paths, RowVariant variant) {
  std::string out;
  for (const auto& p : paths) out += SavePathRow(p, variant);
  return out;
}

// A save path as the log shows it: "{3 upload/Film Film}". The texts are the client's own:
// control characters are escaped so none can start a line of its own.
std::string describe(const models::PathDownload& p) {
  return logging::OneLine(logging::Concat("{", p.ID, " ", p.Path, " ", p.PathName, "}"));
}

// Reads the row named by the route variable "id", answering 404/500 itself when it cannot.
// The id text goes to the database unparsed: SQLite compares "007" with the integer 7 as a
// number, and text that is no number names no row.
std::optional<models::PathDownload> findByVar(db::Db& db, http::ResponseWriter& w,
                                              const http::Request& r) {
  const auto q = query::Use(db);
  auto row = q.PathDownload.Where(q.PathDownload.ID.any().Eq(db::Value(r.Var("id")))).First();
  if (row) return std::move(*row);
  http::AnswerFailure(
      w, row.error(),
      {R"({"error": "Path not found"})", R"({"error": "Failed to retrieve path"})", ""});
  return std::nullopt;
}

}  // namespace

// Takes the place of the deleted row on the page. The button's data-hide has to match the id of
// the block around it.
const std::string_view kDeleteNotice =
    "<div class=\"notification is-primary\" id=\"notificationPath\">\n"
    "\t<button class=\"delete\" type=\"button\" data-hide=\"notificationPath\"></button>\n"
    "\tDelete ok\n"
    "</div>\n";

std::string SavePathRow(const models::PathDownload& path, RowVariant variant) {
  std::string form = "<form>\n" + indent(rowDiv(path, variant)) + "</form>\n";
  if (variant == RowVariant::Update) return form;
  return "<div class=\"column\">\n" + indent(form) + "</div>\n";
}

http::Handler CreateSavePath(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    models::PathDownload rec;
    // A given "ID" becomes the row's id, and ids are never reused: one past what every client
    // reads exactly, or below 1, is refused like a body that does not decode.
    if (!json::Decode(r.body, rec) || !models::CheckGivenID(rec.ID)) {
      return http::TextError(w, 400, R"({"error": "Invalid JSON format"})");
    }
    if (!query::Use(db).PathDownload.Create(rec)) {
      return http::TextError(w, 500, R"({"error": "Failed to create path"})");
    }
    auto all = query::Use(db).PathDownload.Find();
    if (!all) return http::TextError(w, 500, R"({"error": "Failed to retrieve paths"})");
    logging::Std(describe(rec));  // the row made; listing them all made the log grow as a square
    w.WriteHeader(200);
    w.Write(rowsOf(*all, RowVariant::Create));
  };
}

http::Handler UpdateSavePath(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    models::PathDownload in;
    if (!json::Decode(r.body, in)) {
      return http::TextError(w, 400, R"({"error": "Invalid JSON format"})");
    }
    auto row = findByVar(db, w, r);
    if (!row) return;
    row->Path = in.Path;
    row->PathName = in.PathName;
    if (!query::Use(db).PathDownload.Save(*row))
      return http::TextError(w, 500, R"({"error": "Failed to update path"})");
    w.WriteHeader(200);
    w.Write(SavePathRow(*row, RowVariant::Update));
  };
}

http::Handler DeleteSavePath(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", std::string(kJSON));
    auto row = findByVar(db, w, r);
    if (!row) return;
    if (!query::Use(db).PathDownload.Delete(*row))
      return http::TextError(w, 500, R"({"error": "Failed to delete path"})");
    w.WriteHeader(200);
    w.Write(kDeleteNotice);
  };
}

// Puts an errno value into words for the user. A code without a sentence of its own falls through
// to its symbol, so EIO gives "erreur du système (EIO)".
std::string FolderFailureText(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "accès refusé : le serveur n’a pas le droit d’écrire à cet endroit";
    case EEXIST:
      return "un fichier porte déjà ce nom";
    case ENOENT:
      return "une partie du chemin n’existe pas";
    case ENOTDIR:
      return "une partie du chemin est un fichier, pas un dossier";
    case EROFS:
      return "le disque est en lecture seule";
    case ENOSPC:
      return "le disque est plein";
    case ENAMETOOLONG:
      return "le chemin, ou l’un de ses noms, est trop long";
    default:
      break;
  }
  // The lookup gives null for a number the C library does not know, and the number itself is shown
  // then, as in "n° 9999".
  const char* symbol = ::strerrorname_np(err);
  return std::string("erreur du système (") +
         (symbol != nullptr ? std::string(symbol) : "n° " + std::to_string(err)) + ")";
}

http::Handler CreateSavePathFolder(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request& r) {
    auto row = findByVar(db, w, r);
    if (!row) return;
    if (row->Path.empty() || row->Path.find('\0') != std::string::npos) {
      return http::TextError(w, 400, R"({"error": "Chemin vide"})");
    }
    std::error_code err;
    const bool made = std::filesystem::create_directories(row->Path, err);
    if (err) {
      // "reason" alone lets a page that names the folder itself say why without saying twice
      // that it could not be made.
      const std::string reason = FolderFailureText(err.value());
      std::string failure = json::Encode(
          nlohmann::json{{"error", "Dossier impossible à créer : " + reason}, {"reason", reason}});
      if (!failure.empty() && failure.back() == '\n') failure.pop_back();  // TextError adds one
      return http::TextError(w, 500, failure);
    }
    logging::Std("Dossier créé : ", logging::OneLine(row->Path));
    w.Header().Set("Content-Type", std::string(kJSON));
    w.Write(
        json::Encode(nlohmann::json{{"path", row->Path}, {"status", made ? "created" : "exists"}}));
  };
}

http::Handler ReadAllSavePath(db::Db& db) {
  return [&db](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html");
    auto all = query::Use(db).PathDownload.Find();
    if (!all) return http::TextError(w, 500, R"({"error": "Failed to retrieve paths"})");
    w.WriteHeader(200);
    w.Write(rowsOf(*all, RowVariant::List));
  };
}

}  // namespace download
