/*
 * Builds the handlers that send a film's bytes: its video file, its kept poster and backdrop, and
 * the poster of a proposed match. Each one checks the route's id, asks the catalog or one of its
 * image stores for a path on disk, sets the type and any cache headers, and leaves the sending to
 * http::ServeFile. When no image is kept, the poster route answers a drawn placeholder while the
 * backdrop and candidate routes answer 404. The handlers capture the catalog by reference, so it
 * must outlive them.
 */
#include "library/film_files.h"

#include <cctype>
#include <optional>

#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/http/fileserver.h"

namespace library {
namespace {

// A neutral poster: a grey card with a film-strip frame, for films without a kept poster.
constexpr std::string_view kPlaceholderSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="342" height="513" viewBox="0 0 342 513">)"
    // A dark page gets a dark placeholder: the image follows the page's colour scheme.
    R"(<style>.b{fill:#e8e8ec}.f{fill:#a0a0ab}.s{stroke:#a0a0ab})"
    R"(@media (prefers-color-scheme:dark){.b{fill:#2b2d33}.f{fill:#6b6e78}.s{stroke:#6b6e78}}</style>)"
    R"(<rect class="b" width="342" height="513"/>)"
    R"(<rect class="s" x="111" y="196" width="120" height="96" rx="8" fill="none" )"
    R"(stroke-width="8"/><path class="f" d="M155 222v44l36-22z"/></svg>)";

// Zero and negative numbers count as no id, so callers have a single case to refuse.
std::optional<std::int64_t> idOf(const http::Request& r) {
  const auto id = decimal::Parse<std::int64_t>(r.Var("id"));
  return id && *id > 0 ? id : std::nullopt;
}

// Takes what follows the last dot: "Film.2010.MKV" gives "mkv", and a name without a dot gives "".
std::string lowerExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : ascii::ToLower(name.substr(dot + 1));
}

// JPEG is the fallback, also for a name with an unknown extension or none.
std::string imageTypeOf(std::string_view name) {
  const std::string ext = lowerExtension(name);
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

// filename*=UTF-8''... (RFC 6266 / 8187): every byte outside the attribute characters escaped.
std::string attachmentOf(std::string_view name) {
  // Works byte by byte, so a UTF-8 letter becomes several escapes: "é" is C3 A9 and gives
  // "%C3%A9", a space gives "%20". The loop variable is unsigned because a negative char would
  // break both isalnum and the index into kHex.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kHex[c >> 4];
      value += kHex[c & 15];
    }
  }
  return value;
}

void notFound(http::ResponseWriter& w) { http::TextError(w, 404, http::kPlainFailures.notFound); }

// The film of the route's id, or nothing once the failure has been answered.
std::optional<FilmDetails> filmOf(Catalog& catalog, http::ResponseWriter& w,
                                  const http::Request& r) {
  const auto id = idOf(r);
  if (!id) {
    notFound(w);
    return std::nullopt;
  }
  auto film = catalog.FindFilm(*id);
  if (film) return std::move(*film);
  http::AnswerFailure(w, film.error(), http::kPlainFailures);
  return std::nullopt;
}

// An image kept on disk under a name of its own: the browser keeps it for a year.
void serveKept(http::ResponseWriter& w, http::Request& r, const std::filesystem::path& kept) {
  // "immutable" stops the browser from asking again even on a reload, so a changed image is seen
  // only under a changed address.
  w.Header().Set("Content-Type", imageTypeOf(kept.string()));
  w.Header().Set("Cache-Control", "private, max-age=31536000, immutable");
  http::ServeFile(w, r, kept.string());
}

}  // namespace

std::optional<std::int64_t> VersionAsked(const http::Request& r) {
  const std::string text = r.FormValue("version");
  // An absent version gives 0, yet a written "version=0" is refused below: only positive numbers
  // may be named.
  if (text.empty()) return 0;
  const auto item = decimal::Parse<std::int64_t>(text);
  return item && *item > 0 ? item : std::nullopt;
}

std::string VideoTypeOf(std::string_view fileName) {
  const std::string ext = lowerExtension(fileName);
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "webm") return "video/webm";
  if (ext == "avi") return "video/x-msvideo";
  return "";
}

http::Handler FilmFileHandler(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = idOf(r);
    const auto version = VersionAsked(r);
    // Tests whether the optionals hold a value, not the value itself: a version of 0 passes and
    // asks for the default one.
    if (!id || !version) return notFound(w);
    auto file = catalog.FilmFile(*id, *version);
    if (!file) return http::AnswerFailure(w, file.error(), http::kPlainFailures);
    const std::string name = file->filename().string();
    const std::string type = VideoTypeOf(name);
    w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
    if (r.QueryValue("download") == "1") w.Header().Set("Content-Disposition", attachmentOf(name));
    http::ServeFile(w, r, file->string());
  };
}

http::Handler FilmPosterHandler(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    // The film is looked up first, so an unknown id gets 404 and not the placeholder.
    const auto film = filmOf(catalog, w, r);
    if (!film) return;
    if (const auto kept = catalog.Posters().Find(film->card.posterPath)) {
      return serveKept(w, r, *kept);
    }
    // The poster may still come (a later scan, a new match): the browser asks again each time.
    w.Header().Set("Content-Type", "image/svg+xml");
    // The browser may store the placeholder but must check with the server before using it again.
    w.Header().Set("Cache-Control", "no-cache");
    w.Write(kPlaceholderSVG);
  };
}

http::Handler FilmBackdropHandler(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto film = filmOf(catalog, w, r);
    if (!film) return;
    const auto kept = catalog.Backdrops().Find(film->extras.backdropPath);
    if (!kept) return notFound(w);
    serveKept(w, r, *kept);
  };
}

http::Handler CandidatePosterHandler(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.QueryValue("path");
    if (!idOf(r) || !PosterStore::ValidPosterPath(path)) return notFound(w);
    (void)catalog.Posters().Fetch(r.stop, catalog.Tmdb(), path);
    // The outcome of the fetch is not looked at; what the store holds now decides the answer, so a
    // failed fetch ends as 404 here.
    const auto kept = catalog.Posters().Find(path);
    if (!kept) return notFound(w);
    serveKept(w, r, *kept);
  };
}

}  // namespace library
