#include "library/film_pages.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"
#include "library/film_files.h"
#include "models/models.h"
#include "platform/decimal.h"
#include "renders/render.h"
#include "renders/template_data.h"
#include "renders/text_format.h"

namespace library {

using renders::Data;
using renders::Map;
using renders::NoData;
using renders::renderPartial;
using renders::renderTemplate;
using renders::TextData;

namespace {

constexpr std::size_t kMaxSearchLength = 200;

struct SortChoice {
  std::string_view value;
  std::string_view label;
  FilmSort sort;
};
constexpr SortChoice kSorts[] = {{"recent", "Ajoutés récemment", FilmSort::kRecent},
                                 {"title", "Titre", FilmSort::kTitle},
                                 {"year", "Année", FilmSort::kYear},
                                 {"rating", "Note", FilmSort::kRating}};

// The notices an action sends back to a page, by the code in its "notice" parameter. Only these
// fixed texts are shown: the parameter never reaches the page itself.
struct Notice {
  std::string_view code;
  std::string_view kind;  // Bulma colour
  std::string_view text;
};
constexpr Notice kNotices[] = {
    {"matched", "is-success", "Les informations du film ont été mises à jour."},
    {"match-failed", "is-danger",
     "Ce film n’a pas pu être identifié : le résultat choisi n’est plus proposé par TMDB ou le "
     "service n’a pas répondu. Réessayez."},
    {"removed", "is-success",
     "Le film a été retiré de la bibliothèque. Son fichier reste sur le disque."},
    {"scan-started", "is-info", "L’analyse a commencé : sa progression s’affiche ci-dessous."},
};

std::optional<std::int64_t> positiveOf(std::string_view text) {
  const auto value = decimal::Parse<std::int64_t>(text);
  return value && *value > 0 ? value : std::nullopt;
}

void notFound(http::ResponseWriter& w) { http::TextError(w, 404, "404 page not found"); }

// Answers a failed catalog call; true when it did.
template <class T>
bool answeredError(http::ResponseWriter& w, const Result<T>& result) {
  if (result) return false;
  if (result.error().code == ErrorCode::NotFound) {
    notFound(w);
  } else {
    http::TextError(w, 500, "500 Internal Server Error");
  }
  return true;
}

bool isHTMX(const http::Request& r) { return r.headers.Get("Hx-Request") == "true"; }

Data noticeData(std::string_view code) {
  for (const Notice& n : kNotices) {
    if (n.code == code) {
      return Map({{"kind", Data(std::string(n.kind))}, {"text", Data(std::string(n.text))}});
    }
  }
  return Data(false);
}

std::string ratingText(double rating) {
  if (rating <= 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", rating);
  std::string out = text;
  for (char& c : out) {
    if (c == '.') c = ',';  // the French decimal comma
  }
  return out;
}

// The poster's address carries the poster's name, so a new poster is a new address and the
// browser may keep each one for long.
std::string posterURL(const FilmCardRow& card) {
  std::string url = "/films/" + std::to_string(card.id) + "/poster";
  if (!card.posterPath.empty()) url += "?v=" + http::QueryEscape(card.posterPath.substr(1));
  return url;
}

Data cardData(const FilmCardRow& card) {
  return Map({{"ID", Data(std::to_string(card.id))},
              {"Title", TextData(card.title)},
              {"Year", TextData(card.Year())},
              {"Rating", TextData(ratingText(card.rating))},
              {"Unmatched", Data(!card.Matched())},
              {"PosterURL", Data(posterURL(card))}});
}

FilmQuery queryOf(const http::Request& r) {
  FilmQuery query;
  query.search = r.QueryValue("q").substr(0, kMaxSearchLength);
  const std::string sort = r.QueryValue("sort");
  for (const SortChoice& s : kSorts) {
    if (s.value == sort) query.sort = s.sort;
  }
  query.unmatchedOnly = r.QueryValue("unmatched") == "1";
  query.page = positiveOf(r.QueryValue("page")).value_or(1);
  return query;
}

std::string_view sortValue(FilmSort sort) {
  for (const SortChoice& s : kSorts) {
    if (s.sort == sort) return s.value;
  }
  return "recent";
}

// "/films?q=...&sort=...&unmatched=1&page=N" with only what differs from the defaults.
std::string listURL(const FilmQuery& query, std::int64_t page) {
  http::Values values;
  if (!query.search.empty()) values["q"] = {query.search};
  if (query.sort != FilmSort::kRecent) values["sort"] = {std::string(sortValue(query.sort))};
  if (query.unmatchedOnly) values["unmatched"] = {"1"};
  if (page > 1) values["page"] = {std::to_string(page)};
  const std::string form = http::EncodeForm(values);
  return form.empty() ? "/films" : "/films?" + form;
}

Data sortData(FilmSort current) {
  Data list(Data::type::list);
  for (const SortChoice& s : kSorts) {
    list.push_back(Map({{"value", Data(std::string(s.value))},
                        {"label", Data(std::string(s.label))},
                        {"selected", Data(s.sort == current)}}));
  }
  return list;
}

std::string countText(std::int64_t n) { return std::to_string(n) + (n > 1 ? " films" : " film"); }

Data resultsData(const FilmQuery& query, const FilmPage& page) {
  Data films(Data::type::list);
  for (const auto& card : page.films) films.push_back(cardData(card));
  const bool filtered = !query.search.empty() || query.unmatchedOnly;
  return Map({{"films", films},
              {"total", Data(countText(page.total))},
              {"hasMore", Data(page.hasMore)},
              {"moreURL", Data(listURL(query, page.page + 1))},
              {"emptyLibrary", Data(page.total == 0 && !filtered)},
              {"noResults", Data(page.total == 0 && filtered)}});
}

// "12 fichiers vus : 10 importés, 1 ignoré, 0 en échec, 1 non identifié."
std::string tallyText(const ScanSummary& s) {
  const auto n = [](std::int64_t v, const char* one, const char* many) {
    return std::to_string(v) + " " + (v > 1 ? many : one);
  };
  return n(s.Scanned, "fichier vu", "fichiers vus") + " : " + n(s.Imported, "importé", "importés") +
         ", " + n(s.Skipped, "déjà présent", "déjà présents") + ", " +
         n(s.Unmatched, "non identifié", "non identifiés") + ", " +
         n(s.Failed, "en échec", "en échec") + ".";
}

Data scanData(const models::PathDownload& path, const ScanStatus* status, bool askedAgain) {
  Data row = Map({{"ID", Data(std::to_string(path.ID))},
                  {"Name", TextData(path.PathName.empty() ? path.Path : path.PathName)},
                  {"Path", TextData(path.Path)}});
  const bool running = status && status->running;
  row.set("running", Data(running));
  row.set("finished", Data(status != nullptr && !running));
  row.set("alreadyRunning", Data(running && askedAgain));
  if (status) {
    row.set("tally", Data(tallyText(status->summary)));
    row.set("current", TextData(status->current));
    row.set("error", TextData(status->summary.Error));
  }
  return row;
}

struct ScansView {
  Data data;
  bool justFinished = false;  // a poll that found the last scan over
};

// The scans panel: every save path with the state of its last scan. `askedAgain`: the path
// whose scan the person asked for while it was running.
Result<ScansView> scansData(Catalog& catalog, std::int64_t askedAgain, bool polled) {
  const auto paths = TRY(db::FindAll<models::PathDownload>(catalog.DB(), "id"));
  const std::vector<ScanStatus> scans = catalog.Scans().List();
  Data rows(Data::type::list);
  bool anyRunning = false;
  for (const auto& path : paths) {
    const ScanStatus* status = nullptr;
    for (const auto& s : scans) {
      if (s.pathID == path.ID) status = &s;
    }
    anyRunning = anyRunning || (status && status->running);
    rows.push_back(scanData(path, status, path.ID == askedAgain));
  }
  return ScansView{
      Map({{"paths", rows}, {"hasPaths", Data(!paths.empty())}, {"polling", Data(anyRunning)}}),
      polled && !anyRunning};
}

void renderScans(http::ResponseWriter& w, Catalog& catalog, std::int64_t askedAgain, bool polled) {
  auto scans = scansData(catalog, askedAgain, polled);
  if (answeredError(w, scans)) return;
  // The grid listens for this: once the last scan is over it shows the films just imported.
  if (scans->justFinished) w.Header().Set("Hx-Trigger", "films-scanned");
  renderPartial(w, "films", Map({{"onlyScans", Data(true)}, {"scans", scans->data}}));
}

void renderFilmsPage(http::ResponseWriter& w, const http::Request& r, Catalog& catalog,
                     const FilmQuery& query, const FilmPage& page) {
  auto scans = scansData(catalog, 0, false);
  if (answeredError(w, scans)) return;
  Data data = Map({{"page", Data(true)},
                   {"q", TextData(query.search)},
                   {"sorts", sortData(query.sort)},
                   {"unmatched", Data(query.unmatchedOnly)},
                   {"results", resultsData(query, page)},
                   {"scans", scans->data},
                   {"notice", noticeData(r.QueryValue("notice"))}});
  renderTemplate(w, "films", data);
}

std::optional<std::int64_t> filmIDOf(const http::Request& r) { return positiveOf(r.Var("id")); }

Data detailsData(const FilmDetails& film) {
  Data data = cardData(film.card);
  data.set("OriginalTitle",
           TextData(film.originalTitle == film.card.title ? "" : film.originalTitle));
  data.set("Overview", TextData(film.overview));
  data.set("FileName", TextData(film.fileName));
  data.set("Folder", TextData(film.folder));
  data.set("Size", TextData(film.file.empty() ? "" : renders::SizeText(film.size)));
  data.set("HasFile", Data(!film.file.empty()));
  return data;
}

Data matchesData(const std::string& title, const std::vector<MovieInfo>& results) {
  Data list(Data::type::list);
  for (const auto& m : results) {
    list.push_back(
        Map({{"TMDBID", Data(std::to_string(m.id))},
             {"Title", TextData(m.title)},
             {"OriginalTitle", TextData(m.originalTitle == m.title ? "" : m.originalTitle)},
             {"Year", TextData(yearOfDate(m.releaseDate))},
             {"Overview", TextData(m.overview)}}));
  }
  return Map({{"query", TextData(title)}, {"results", list}, {"none", Data(results.empty())}});
}

// The "match" part of the film page: TMDB's answer for `title`, or why there is none.
Data matchSectionData(Catalog& catalog, const http::Request& r, const std::string& title) {
  if (title.empty()) return Map({{"needTitle", Data(true)}});
  auto results = catalog.SearchMatches(r.stop, title);
  if (!results) return Map({{"failed", Data(true)}, {"query", TextData(title)}});
  return matchesData(title, *results);
}

void renderFilm(http::ResponseWriter& w, const http::Request& r, Catalog& catalog,
                const Data& match) {
  const auto id = filmIDOf(r);
  if (!id) return notFound(w);
  auto film = catalog.FindFilm(*id);
  if (answeredError(w, film)) return;
  Data data = detailsData(*film);
  data.set("notice", noticeData(r.QueryValue("notice")));
  data.set("match", match);
  data.set("page", Data(true));
  renderTemplate(w, "film", Map({{"film", data}, {"page", Data(true)}}));
}

void seeOther(http::ResponseWriter& w, const std::string& location) {
  http::Redirect(w, location, 303);
}

}  // namespace

http::Handler Films(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const FilmQuery query = queryOf(r);
    auto page = catalog.ListFilms(query);
    if (answeredError(w, page)) return;
    // Vary: the same address answers a page or a part of it, by these request headers.
    w.Header().Set("Vary", "Hx-Request, Hx-Target");
    const std::string target = isHTMX(r) ? r.headers.Get("Hx-Target") : "";
    if (target == "film-results") {
      return renderPartial(
          w, "films", Map({{"onlyResults", Data(true)}, {"results", resultsData(query, *page)}}));
    }
    if (target == "film-more") {
      return renderPartial(w, "films",
                           Map({{"onlyMore", Data(true)}, {"results", resultsData(query, *page)}}));
    }
    renderFilmsPage(w, r, catalog, query, *page);
  };
}

http::Handler FilmScans(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    // The panel alone is no page: a person who opens its address gets the library it belongs to.
    if (guard::IsBrowserNavigation(r)) return seeOther(w, "/films");
    renderScans(w, catalog, 0, r.QueryValue("poll") == "1");
  };
}

http::Handler StartFilmScans(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    auto started = catalog.Scans().StartAll();
    if (answeredError(w, started)) return;
    if (!isHTMX(r)) return seeOther(w, "/films?notice=scan-started");
    renderScans(w, catalog, 0, false);
  };
}

http::Handler StartFilmScan(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto pathID = positiveOf(r.Var("id"));
    if (!pathID) return notFound(w);
    const bool wasRunning = [&] {
      for (const auto& s : catalog.Scans().List()) {
        if (s.pathID == *pathID && s.running) return true;
      }
      return false;
    }();
    auto started = catalog.Scans().Start(*pathID);
    if (answeredError(w, started)) return;
    if (!isHTMX(r)) return seeOther(w, "/films?notice=scan-started");
    renderScans(w, catalog, wasRunning ? *pathID : 0, false);
  };
}

http::Handler FilmDetailsPage(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    renderFilm(w, r, catalog, Data(false));
  };
}

http::Handler FilmMatchSearch(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = filmIDOf(r);
    if (!id) return notFound(w);
    const std::string title = r.QueryValue("title").substr(0, kMaxSearchLength);
    Data match = matchSectionData(catalog, r, title);
    if (!isHTMX(r)) return renderFilm(w, r, catalog, match);
    auto film = catalog.FindFilm(*id);
    if (answeredError(w, film)) return;
    Data data = Map({{"ID", Data(std::to_string(*id))}, {"match", match}});
    renderPartial(w, "film", Map({{"onlyMatches", Data(true)}, {"film", data}}));
  };
}

http::Handler FilmMatch(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = filmIDOf(r);
    if (!id) return notFound(w);
    const auto tmdbID = positiveOf(r.FormValue("tmdb_id"));
    const std::string title = r.FormValue("title").substr(0, kMaxSearchLength);
    const std::string page = "/films/" + std::to_string(*id);
    if (!tmdbID || title.empty()) return seeOther(w, page + "?notice=match-failed");
    const Status matched = catalog.Rematch(r.stop, *id, title, *tmdbID);
    if (!matched && matched.error().code == ErrorCode::NotFound && !catalog.FindFilm(*id)) {
      return notFound(w);
    }
    seeOther(w, page + (matched ? "?notice=matched" : "?notice=match-failed"));
  };
}

http::Handler FilmRemove(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = filmIDOf(r);
    if (!id) return notFound(w);
    const Status removed = catalog.RemoveFilm(*id);
    if (!removed) {
      if (removed.error().code == ErrorCode::NotFound) return notFound(w);
      return http::TextError(w, 500, "500 Internal Server Error");
    }
    seeOther(w, "/films?notice=removed");
  };
}

http::Handler FilmPlay(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = filmIDOf(r);
    if (!id) return notFound(w);
    auto film = catalog.FindFilm(*id);
    if (answeredError(w, film)) return;
    Data data = detailsData(*film);
    const bool playable = static_cast<bool>(catalog.FilmFile(*id));
    data.set("Playable", Data(playable));
    data.set("Browsable", Data(!VideoTypeOf(film->fileName).empty()));
    renderTemplate(w, "film_play", Map({{"film", data}}));
  };
}

void LibraryFragment(http::ResponseWriter& w, http::Request&) {
  renderPartial(w, "library", NoData());
}

}  // namespace library
