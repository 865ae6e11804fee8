/*
 * Answers the library's pages and the fragments htmx swaps into them: the film grid, the scans
 * panel, a film's details with its match search, the ignored files and the review queue. Request
 * parameters become checked values, the catalog is called, and small helpers turn its rows into
 * template data for a whole page or a part. Actions answer with a 303 redirect carrying a notice
 * code, which the next page maps to a fixed text; a scan started through htmx gets the panel
 * redrawn instead. Handlers capture the catalog by reference, so it must outlive them.
 */
#include "library/film_pages.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"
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

// Counted in bytes, as substr cuts; longer text is shortened, not refused.
constexpr std::size_t kMaxSearchLength = 200;

// One entry ties the value in the address to the label in the menu and the order asked of the
// catalog. queryOf, sortValue and sortData all read the same table, so an order added here is
// parsed, written and offered alike.
struct SortChoice {
  std::string_view value;
  std::string_view label;
  FilmSort sort;
};
constexpr SortChoice kSorts[] = {{"recent", "Ajoutés récemment", FilmSort::kRecent},
                                 {"title", "Titre", FilmSort::kTitle},
                                 {"year", "Année", FilmSort::kYear},
                                 {"rating", "Note", FilmSort::kRating}};

// Works as SortChoice does: queryOf and resolutionValue translate in opposite directions through
// this table, and filtersData builds the menu from it.
struct ResolutionChoice {
  std::string_view value;
  std::string_view label;
  FilmResolution resolution;
};
constexpr ResolutionChoice kResolutions[] = {{"", "Toutes les résolutions", FilmResolution::kAny},
                                             {"4k", "4K", FilmResolution::k4K},
                                             {"1080p", "1080p", FilmResolution::k1080},
                                             {"720p", "720p", FilmResolution::k720},
                                             {"sd", "SD", FilmResolution::kSD}};
// The decades a film may be filtered by.
constexpr int kFirstDecade = 1920;
// Both the menu and the check in queryOf stop here, so a later decade is neither offered nor
// accepted until this is raised.
constexpr int kLastDecade = 2020;
constexpr std::size_t kMaxGenreLength = 100;

// The notices an action sends back to a page, by the code in its "notice" parameter. Only these
// fixed texts are shown: the parameter never reaches the page itself.
struct Notice {
  // Must equal the code a handler puts in its redirect; a code without an entry shows no notice.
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
    {"ignored", "is-success",
     "Le film a été retiré de la bibliothèque et son fichier sera ignoré par les prochaines "
     "analyses. Vous pouvez le réautoriser depuis la liste des fichiers ignorés."},
    {"allowed", "is-success",
     "Ce fichier n’est plus ignoré : la prochaine analyse de son dossier l’importera."},
    {"scan-started", "is-info", "L’analyse a commencé : sa progression s’affiche ci-dessous."},
};

// Shared by ids and page numbers: "0", "-3" and "abc" all give nullopt, and the caller chooses
// between a 404 and a default.
std::optional<std::int64_t> positiveOf(std::string_view text) {
  const auto value = decimal::Parse<std::int64_t>(text);
  return value && *value > 0 ? value : std::nullopt;
}

void notFound(http::ResponseWriter& w) { http::TextError(w, 404, http::kPlainFailures.notFound); }

// Answers a failed catalog call; true when it did.
template <class T>
bool answeredError(http::ResponseWriter& w, const Result<T>& result) {
  // On true the response has been written, so the caller must return without writing more.
  if (result) return false;
  http::AnswerFailure(w, result.error(), http::kPlainFailures);
  return true;
}

// htmx sends this header with its own requests. Handlers use it to choose between a fragment and a
// whole page or redirect.
bool isHTMX(const http::Request& r) { return r.headers.Get("Hx-Request") == "true"; }

Data noticeData(std::string_view code) {
  for (const Notice& n : kNotices) {
    if (n.code == code) {
      return Map({{"kind", Data(std::string(n.kind))}, {"text", Data(std::string(n.text))}});
    }
  }
  // An unknown or absent code gives false in place of a map, which a template can test as "no
  // notice".
  return Data(false);
}

// A rating of zero or less gives no text, so an unrated film does not read as "0,0". Otherwise one
// decimal is kept: 7.849 gives "7,8".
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
  // substr(1) drops the leading slash: film 7 with "/abc.jpg" gives "/films/7/poster?v=abc.jpg".
  // The test for an empty path is needed because substr(1) throws on an empty string.
  if (!card.posterPath.empty()) url += "?v=" + http::QueryEscape(card.posterPath.substr(1));
  return url;
}

// The keys every card has in common; detailsData and FilmsReview start from this map and add their
// own.
Data cardData(const FilmCardRow& card) {
  return Map({{"ID", Data(std::to_string(card.id))},
              {"Title", TextData(card.title)},
              {"Year", TextData(card.Year())},
              {"Rating", TextData(ratingText(card.rating))},
              {"Unmatched", Data(!card.Matched())},
              {"PosterURL", Data(posterURL(card))}});
}

// Never fails: a parameter that is missing or makes no sense leaves the default in place, so an
// old or mistyped address still shows a list.
FilmQuery queryOf(const http::Request& r) {
  FilmQuery query;
  query.search = r.QueryValue("q").substr(0, kMaxSearchLength);
  const std::string sort = r.QueryValue("sort");
  // A value not in the table changes nothing, and the order stays FilmQuery's own default.
  for (const SortChoice& s : kSorts) {
    if (s.value == sort) query.sort = s.sort;
  }
  query.unmatchedOnly = r.QueryValue("unmatched") == "1";
  query.page = positiveOf(r.QueryValue("page")).value_or(1);
  query.genre = r.QueryValue("genre").substr(0, kMaxGenreLength);
  // Only a decade the menu offers passes: 1990 does, 1995 and 1910 do not. The bounds also make
  // the cast to int lossless.
  if (const auto decade = positiveOf(r.QueryValue("decade"));
      decade && *decade >= kFirstDecade && *decade <= kLastDecade && *decade % 10 == 0) {
    query.decade = static_cast<int>(*decade);
  }
  const std::string resolution = r.QueryValue("resolution");
  for (const ResolutionChoice& c : kResolutions) {
    if (c.value == resolution) query.resolution = c.resolution;
  }
  return query;
}

// The reverse of the lookup in queryOf, for writing a resolution back into an address.
std::string_view resolutionValue(FilmResolution resolution) {
  for (const ResolutionChoice& c : kResolutions) {
    if (c.resolution == resolution) return c.value;
  }
  return "";
}

// The filters' choices, the current one selected.
Data filtersData(const FilmQuery& query, const std::vector<std::string>& genres) {
  // An option is selected by exact comparison with the query's genre; a genre the library does not
  // hold leaves none selected.
  Data genreList(Data::type::list);
  for (const std::string& g : genres) {
    genreList.push_back(Map({{"value", TextData(g)}, {"selected", Data(g == query.genre)}}));
  }
  Data decades(Data::type::list);
  // Runs downwards, so the newest decade comes first in the menu.
  for (int d = kLastDecade; d >= kFirstDecade; d -= 10) {
    // The label uses the last two digits unless they are zero: 1990 gives "Années 90", 2000 gives
    // "Années 2000".
    decades.push_back(Map({{"value", Data(std::to_string(d))},
                           {"label", Data("Années " + std::to_string(d % 100 == 0 ? d : d % 100))},
                           {"selected", Data(d == query.decade)}}));
  }
  Data resolutions(Data::type::list);
  for (const ResolutionChoice& c : kResolutions) {
    resolutions.push_back(Map({{"value", Data(std::string(c.value))},
                               {"label", Data(std::string(c.label))},
                               {"selected", Data(c.resolution == query.resolution)}}));
  }
  return Map({{"genres", genreList},
              {"hasGenres", Data(!genres.empty())},
              {"decades", decades},
              {"resolutions", resolutions}});
}

std::string_view sortValue(FilmSort sort) {
  for (const SortChoice& s : kSorts) {
    if (s.sort == sort) return s.value;
  }
  return "recent";
}

// "/films?q=...&sort=...&unmatched=1&page=N" with only what differs from the defaults.
std::string listURL(const FilmQuery& query, std::int64_t page) {
  // Writes the parameters that queryOf reads, so the address brings back the same query. For
  // example, decade 1990 alone on page 1 gives "/films?decade=1990", and with nothing set the
  // address is plain "/films". A filter added to FilmQuery must be added here as well, or it is
  // lost when the next page is loaded.
  http::Values values;
  if (!query.search.empty()) values["q"] = {query.search};
  if (query.sort != FilmSort::kRecent) values["sort"] = {std::string(sortValue(query.sort))};
  if (query.unmatchedOnly) values["unmatched"] = {"1"};
  if (!query.genre.empty()) values["genre"] = {query.genre};
  if (query.decade > 0) values["decade"] = {std::to_string(query.decade)};
  if (query.resolution != FilmResolution::kAny) {
    values["resolution"] = {std::string(resolutionValue(query.resolution))};
  }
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

// French keeps the singular for zero: "0 film", "1 film", "2 films".
std::string countText(std::int64_t n) { return std::to_string(n) + (n > 1 ? " films" : " film"); }

// The sort order is left out because it hides no film. The answer separates a library with nothing
// in it from a search that found nothing, so each new filter belongs here too.
bool isFiltered(const FilmQuery& query) {
  return !query.search.empty() || query.unmatchedOnly || !query.genre.empty() || query.decade > 0 ||
         query.resolution != FilmResolution::kAny;
}

// The next address is built from the page the catalog answered with, not from the one asked for.
// The two differ when pagesUpTo stops early: a request for page 50 shows 20 pages at most, and the
// link then leads to page 21.
Data resultsData(const FilmQuery& query, const FilmPage& page) {
  Data films(Data::type::list);
  for (const auto& card : page.films) films.push_back(cardData(card));
  const bool filtered = isFiltered(query);
  return Map({{"films", films},
              {"total", Data(countText(page.total))},
              {"hasMore", Data(page.hasMore)},
              {"moreURL", Data(listURL(query, page.page + 1))},
              {"emptyLibrary", Data(page.total == 0 && !filtered)},
              {"noResults", Data(page.total == 0 && filtered)}});
}

// "12 fichiers vus : 10 importés, 1 ignoré, 0 en échec, 1 non identifié."
std::string tallyText(const ScanSummary& s) {
  // Picks the plural only above one, as French does: 0 gives "0 importé", 2 gives "2 importés".
  const auto n = [](std::int64_t v, const char* one, const char* many) {
    return std::to_string(v) + " " + (v > 1 ? many : one);
  };
  // The five counts are always written, even at zero. Episodes and subtitles each add a sentence
  // of their own, and only when there are some.
  return n(s.Scanned, "fichier vu", "fichiers vus") + " : " + n(s.Imported, "importé", "importés") +
         ", " + n(s.Skipped, "déjà présent", "déjà présents") + ", " +
         n(s.Unmatched, "non identifié", "non identifiés") + ", " +
         n(s.Failed, "en échec", "en échec") + "." +
         (s.Episodes > 0
              ? " " + n(s.Episodes, "épisode de série écarté.", "épisodes de série écartés.")
              : "") +
         (s.Subtitles > 0 ? " " + n(s.Subtitles, "sous-titre rattaché.", "sous-titres rattachés.")
                          : "");
}

// `status` is null when no scan is known for the path. The row is then neither running nor
// finished and carries no tally, current file or error.
Data scanData(const models::PathDownload& path, const ScanStatus* status, bool askedAgain) {
  Data row = Map({{"ID", Data(std::to_string(path.ID))},
                  {"Name", TextData(path.PathName.empty() ? path.Path : path.PathName)},
                  {"Path", TextData(path.Path)}});
  const bool running = status && status->running;
  row.set("running", Data(running));
  row.set("finished", Data(status != nullptr && !running));
  // Tells the person that the scan they asked for was already under way; if it has ended by now,
  // the row simply shows as finished.
  row.set("alreadyRunning", Data(running && askedAgain));
  if (status) {
    row.set("tally", Data(tallyText(status->summary)));
    row.set("current", TextData(status->current));
    row.set("error", TextData(status->summary.Error));
  }
  return row;
}

// The scans in one line: the running ones' tally, else the last one's, else that none ran.
std::string statusLine(const std::vector<ScanStatus>& scans) {
  // Adds up the running scans only, so two scans that have seen 10 and 5 files read "2 analyses en
  // cours : 15 fichiers vus" and so on.
  ScanSummary sum;
  int running = 0;
  for (const auto& s : scans) {
    if (!s.running) continue;
    ++running;
    sum.Scanned += s.summary.Scanned;
    sum.Imported += s.summary.Imported;
    sum.Skipped += s.summary.Skipped;
    sum.Unmatched += s.summary.Unmatched;
    sum.Failed += s.summary.Failed;
  }
  if (running > 0) {
    return (running > 1 ? std::to_string(running) + " analyses en cours : "
                        : "Analyse en cours : ") +
           tallyText(sum);
  }
  // Also guards the calls to back() below, which need at least one entry.
  if (scans.empty()) return "Aucune analyse depuis le démarrage du serveur.";
  return "Dernière analyse terminée (" +
         (scans.back().pathName.empty() ? scans.back().path : scans.back().pathName) +
         ") : " + tallyText(scans.back().summary);
}

struct ScansView {
  Data data;
  bool justFinished = false;  // a poll that found the last scan over
};

// The scans panel: every save path with the state of its last scan. `askedAgain`: the path
// whose scan the person asked for while it was running.
Result<ScansView> scansData(Catalog& catalog, std::int64_t askedAgain, bool polled) {
  // Only the save paths can fail to load here; the scans' states are taken as one list, so all
  // rows and the status line describe the same moment.
  const auto paths = TRY(catalog.SavePaths());
  const std::vector<ScanStatus> scans = catalog.Scans().List();
  Data rows(Data::type::list);
  bool anyRunning = false;
  for (const auto& path : paths) {
    const ScanStatus* status = nullptr;
    for (const auto& s : scans) {
      // The pointer leads into `scans`, which stays unchanged until the function returns. If a
      // path had several entries, the last would win.
      if (s.pathID == path.ID) status = &s;
    }
    anyRunning = anyRunning || (status && status->running);
    rows.push_back(scanData(path, status, path.ID == askedAgain));
  }
  // "polling" is true while at least one scan runs. The flag beside the map needs `polled` too:
  // without it, a panel drawn while nothing runs would announce a finished scan and make the grid
  // reload for no reason.
  return ScansView{Map({{"paths", rows},
                        {"hasPaths", Data(!paths.empty())},
                        {"polling", Data(anyRunning)},
                        {"status", Data(statusLine(scans))}}),
                   polled && !anyRunning};
}

// `open`: the panel was open in the page that asked (its script says so), and stays open.
void renderScans(http::ResponseWriter& w, const http::Request& r, Catalog& catalog,
                 std::int64_t askedAgain, bool polled) {
  // Loaded before a header or any markup is written, so a failure can still be answered as an
  // error.
  auto scans = scansData(catalog, askedAgain, polled);
  if (answeredError(w, scans)) return;
  scans->data.set("open", Data(r.FormValue("open") == "1"));
  // The grid listens for this: once the last scan is over it shows the films just imported.
  if (scans->justFinished) w.Header().Set("Hx-Trigger", "films-scanned");
  // Uses the same template as the whole page, told by "onlyScans" to give the panel alone, so that
  // both draw it from the same data.
  renderPartial(w, "films", Map({{"onlyScans", Data(true)}, {"scans", scans->data}}));
}

void renderFilmsPage(http::ResponseWriter& w, const http::Request& r, Catalog& catalog,
                     const FilmQuery& query, const FilmPage& page) {
  // Scans and genres are both read before the template runs, so a failure gives a clean error and
  // not half a page. Passing false for `polled` keeps a plain page view from counting as the end
  // of a scan.
  auto scans = scansData(catalog, 0, false);
  if (answeredError(w, scans)) return;
  auto genres = catalog.Genres();
  if (answeredError(w, genres)) return;
  // A library still empty shows the scans' buttons at once: they are what a newcomer needs.
  scans->data.set("open", Data(page.total == 0 && !isFiltered(query)));
  Data data = Map({{"page", Data(true)},
                   {"q", TextData(query.search)},
                   {"sorts", sortData(query.sort)},
                   {"filters", filtersData(query, *genres)},
                   {"unmatched", Data(query.unmatchedOnly)},
                   {"results", resultsData(query, page)},
                   {"scans", scans->data},
                   {"notice", noticeData(r.QueryValue("notice"))}});
  renderTemplate(w, "films", data);
}

std::optional<std::int64_t> filmIDOf(const http::Request& r) { return positiveOf(r.Var("id")); }

// "2 h 28 min", "45 min".
std::string runtimeText(std::int64_t minutes) {
  // A length of zero or less gives no text.
  if (minutes <= 0) return "";
  if (minutes < 60) return std::to_string(minutes) + " min";
  const std::int64_t m = minutes % 60;
  std::string text = std::to_string(minutes / 60) + " h";
  // Minutes below ten get a leading zero, and a full hour shows none: 125 gives "2 h 05 min", 120
  // gives "2 h".
  if (m > 0) text += std::string(m < 10 ? " 0" : " ") + std::to_string(m) + " min";
  return text;
}

// The limits lie below the nominal heights because films in wide formats have fewer lines: a
// 1920x1040 picture still counts as "1080p". A height of zero gives no text.
std::string resolutionText(std::int64_t height) {
  if (height >= 2000) return "4K";
  if (height >= 1000) return "1080p";
  if (height >= 700) return "720p";
  if (height > 0) return "SD";
  return "";
}

// Compares the code exactly with the two-letter ones listed; anything else, such as "fre", gives
// "langue inconnue".
std::string languageName(const std::string& code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"fr", "français"}, {"en", "anglais"},   {"es", "espagnol"},    {"de", "allemand"},
      {"it", "italien"},  {"pt", "portugais"}, {"nl", "néerlandais"}, {"ja", "japonais"},
      {"ko", "coréen"},   {"zh", "chinois"},   {"ru", "russe"},       {"ar", "arabe"}};
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  return "langue inconnue";
}

// Each version present gets its own player (its first part's item; a part of several, its own).
Data versionsData(std::int64_t filmID, const std::vector<FilmVersion>& versions) {
  // Play links name a metadata item: film 7 with a version held by item 12 gives
  // "/films/7/play?version=12". The versions keep the order the catalog gave them.
  Data list(Data::type::list);
  bool first = true;
  const std::string play = "/films/" + std::to_string(filmID) + "/play?version=";
  for (const auto& v : versions) {
    Data parts(Data::type::list);
    for (const auto& p : v.parts) {
      // A version's only part gets no link of its own, since it would be the same as the
      // version's.
      const bool ownPlayer = v.parts.size() > 1 && v.present;
      parts.push_back(
          Map({{"FileName", TextData(p.fileName)},
               {"Part", TextData(p.number > 0 ? "Partie " + std::to_string(p.number) : "")},
               {"Size", TextData(renders::SizeText(p.size))},
               {"PlayURL", TextData(ownPlayer ? play + std::to_string(p.metadataID) : "")},
               {"PlayLabel", TextData("Lire " + p.fileName)}}));
    }
    std::string subtitles;
    for (const auto& language : v.subtitleLanguages) {
      if (!subtitles.empty()) subtitles += ", ";
      subtitles += languageName(language);
    }
    // A film with a single version needs no link to choose it. The test for parts comes first
    // because the link below reads parts.front(), which must not be called on an empty list.
    const bool ownPlayer = versions.size() > 1 && v.present && !v.parts.empty();
    list.push_back(Map(
        {{"Resolution", TextData(resolutionText(v.height))},
         {"Size", TextData(renders::SizeText(v.size))},
         {"Container", TextData(v.container)},
         {"Parts", parts},
         {"Subtitles", TextData(subtitles)},
         {"Default", Data(first && v.playable)},
         {"Missing", Data(!v.present)},
         {"PlayURL", TextData(ownPlayer ? play + std::to_string(v.parts.front().metadataID) : "")},
         {"PlayLabel",
          TextData(v.parts.empty() ? "" : "Lire cette version : " + v.parts.front().fileName)}}));
    // Only the first version can be marked as the default, and only when it is playable.
    first = false;
  }
  return list;
}

// Joins the genres with commas and leaves unknown values as empty text. "HasCast" is a flag of its
// own, so a template need not measure the list.
Data extrasData(const FilmExtras& extras) {
  std::string genres;
  for (const auto& g : extras.genres) genres += (genres.empty() ? "" : ", ") + g;
  Data cast(Data::type::list);
  for (const auto& actor : extras.cast) {
    cast.push_back(Map({{"Name", TextData(actor.name)}, {"Character", TextData(actor.character)}}));
  }
  return Map({{"Genres", TextData(genres)},
              {"Runtime", TextData(runtimeText(extras.runtime))},
              {"Director", TextData(extras.director)},
              {"Cast", cast},
              {"HasCast", Data(!extras.cast.empty())}});
}

Data detailsData(const FilmDetails& film) {
  Data data = cardData(film.card);
  data.set("Versions", versionsData(film.card.id, film.versions));
  data.set("SeveralVersions", Data(film.versions.size() > 1));
  data.set("Extras", extrasData(film.extras));
  data.set("Pinned", Data(film.pinned));
  // A pinned match is no longer shown as weak, even if the stored state still says so.
  data.set("Weak", Data(film.weak && !film.pinned));
  // The name goes into the address because the backdrop is cached for a year, as the poster is.
  // Without a backdrop the value is false, and substr(1) is never reached with an empty path.
  if (!film.extras.backdropPath.empty()) {
    data.set("BackdropURL", Data("/films/" + std::to_string(film.card.id) + "/backdrop?v=" +
                                 http::QueryEscape(film.extras.backdropPath.substr(1))));
  } else {
    data.set("BackdropURL", Data(false));
  }
  // Left empty when it equals the title, so the page does not show the same words twice.
  data.set("OriginalTitle",
           TextData(film.originalTitle == film.card.title ? "" : film.originalTitle));
  data.set("Overview", TextData(film.overview));
  data.set("FileName", TextData(film.fileName));
  data.set("Folder", TextData(film.folder));
  // Without a file the size is left blank rather than shown as zero.
  data.set("Size", TextData(film.file.empty() ? "" : renders::SizeText(film.size)));
  data.set("HasFile", Data(!film.file.empty()));
  return data;
}

// `title` is the text searched for, not the film's stored title; it goes back into the page as the
// query. An empty result list is a valid answer, marked by "none", and differs from a failed
// search.
Data matchesData(std::int64_t filmID, const std::string& title,
                 const std::vector<MovieInfo>& results) {
  Data list(Data::type::list);
  for (const auto& m : results) {
    // The candidate's poster comes through our own address, as the page's policy asks.
    const std::string poster = PosterStore::ValidPosterPath(m.posterPath)
                                   ? "/films/" + std::to_string(filmID) +
                                         "/candidate?path=" + http::QueryEscape(m.posterPath)
                                   : "";
    list.push_back(
        Map({{"TMDBID", Data(std::to_string(m.id))},
             {"PosterURL", TextData(poster)},
             {"Title", TextData(m.title)},
             {"OriginalTitle", TextData(m.originalTitle == m.title ? "" : m.originalTitle)},
             {"Year", TextData(yearOfDate(m.releaseDate))},
             {"Overview", TextData(m.overview)}}));
  }
  return Map({{"query", TextData(title)}, {"results", list}, {"none", Data(results.empty())}});
}

// The "match" part of the film page: TMDB's answer for `title`, or why there is none.
Data matchSectionData(Catalog& catalog, const http::Request& r, std::int64_t filmID,
                      const std::string& title) {
  // Gives one of three outcomes: "needTitle" without asking TMDB, "failed" when the search
  // returned an error, or the list of results.
  if (title.empty()) return Map({{"needTitle", Data(true)}});
  auto results = catalog.SearchMatches(r.stop, title);
  if (!results) return Map({{"failed", Data(true)}, {"query", TextData(title)}});
  return matchesData(filmID, title, *results);
}

// Draws the whole film page. `match` is false when no search was made and otherwise the finished
// match section, so that the search also works without htmx. `facts` may be empty, and the page
// then gets no "media" entry.
void renderFilm(http::ResponseWriter& w, const http::Request& r, Catalog& catalog,
                const Data& match, const FilmMediaFacts& facts = nullptr) {
  const auto id = filmIDOf(r);
  if (!id) return notFound(w);
  auto film = catalog.FindFilm(*id);
  if (answeredError(w, film)) return;
  Data data = detailsData(*film);
  data.set("notice", noticeData(r.QueryValue("notice")));
  data.set("match", match);
  data.set("page", Data(true));
  if (facts) data.set("media", facts(*id, *film));
  renderTemplate(w, "film", Map({{"film", data}, {"page", Data(true)}}));
}

// A 303 makes the browser fetch the target with GET, so reloading the resulting page does not
// repeat the action.
void seeOther(http::ResponseWriter& w, const std::string& location) {
  http::Redirect(w, location, 303);
}

}  // namespace

// The pages of cards a whole page shows at most: page N of a grid that Back brings again
// holds the N pages the person had scrolled through, up to here.
constexpr std::int64_t kMostPagesShown = 20;

// As a whole page, "page=N" is the grid as far as its page N: the address the grid keeps as it
// loads more (its "Plus de films" replaces it), so that Back from a film finds every card the
// person had seen, where they were.
Result<FilmPage> pagesUpTo(const Catalog& catalog, FilmQuery query) {
  // queryOf never gives a page below 1, so the loop runs at least once. For page 3 it reads pages
  // 1, 2 and 3 and joins their cards in that order.
  const std::int64_t last = std::min(query.page, kMostPagesShown);
  FilmPage shown;
  for (std::int64_t n = 1; n <= last; ++n) {
    // `query` is a copy, so the caller's page number stays as it was asked.
    query.page = n;
    FilmPage one = TRY(catalog.ListFilms(query));
    for (auto& card : one.films) shown.films.push_back(std::move(card));
    shown.total = one.total;
    // Total, page and hasMore come from the last page read, so the "more" link carries on right
    // after the last card shown.
    shown.page = n;
    shown.hasMore = one.hasMore;
    // Asking for page 9 of a library with 4 pages ends after 4 reads.
    if (!one.hasMore) break;
  }
  return shown;
}

http::Handler Films(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const FilmQuery query = queryOf(r);
    // Empty for an ordinary browser request, which therefore always gets the whole page.
    const std::string target = isHTMX(r) ? r.headers.Get("Hx-Target") : "";
    const bool part = target == "film-results" || target == "film-more";
    // A fragment needs just the page asked for, as the earlier cards are already in the browser; a
    // whole page has to rebuild them all.
    auto page = part ? catalog.ListFilms(query) : pagesUpTo(catalog, query);
    if (answeredError(w, page)) return;
    // Vary: the same address answers a page or a part of it, by these request headers.
    w.Header().Set("Vary", "Hx-Request, Hx-Target");
    // "film-results" redraws the list with its counts, as after a changed filter; "film-more"
    // below brings only the following cards.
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
    // Only the panel's own timed requests say "poll=1", and only they can trigger the grid's
    // refresh.
    renderScans(w, r, catalog, 0, r.QueryValue("poll") == "1");
  };
}

http::Handler StartFilmScans(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    auto started = catalog.Scans().StartAll();
    if (answeredError(w, started)) return;
    // Without htmx the panel alone would be shown as a bare page, so the browser goes back to the
    // library with a notice.
    if (!isHTMX(r)) return seeOther(w, "/films?notice=scan-started");
    renderScans(w, r, catalog, 0, false);
  };
}

http::Handler StartFilmScan(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto pathID = positiveOf(r.Var("id"));
    if (!pathID) return notFound(w);
    // Has to be read before Start: afterwards a scan runs in either case, and one already under
    // way could not be told from a new one.
    const bool wasRunning = [&] {
      for (const auto& s : catalog.Scans().List()) {
        if (s.pathID == *pathID && s.running) return true;
      }
      return false;
    }();
    auto started = catalog.Scans().Start(*pathID);
    if (answeredError(w, started)) return;
    if (!isHTMX(r)) return seeOther(w, "/films?notice=scan-started");
    // Passing 0 means that no path was asked for twice, since path ids taken from the route are
    // positive.
    renderScans(w, r, catalog, wasRunning ? *pathID : 0, false);
  };
}

http::Handler FilmDetailsPage(Catalog& catalog, FilmMediaFacts facts) {
  // The handler owns `facts` by moving it in, while the catalog is only referred to.
  return [&catalog, facts = std::move(facts)](http::ResponseWriter& w, http::Request& r) {
    renderFilm(w, r, catalog, Data(false), facts);
  };
}

http::Handler FilmMatchSearch(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = filmIDOf(r);
    if (!id) return notFound(w);
    const std::string title = r.QueryValue("title").substr(0, kMaxSearchLength);
    // Done ahead of the split below because both the whole page and the fragment show the result.
    Data match = matchSectionData(catalog, r, *id, title);
    if (!isHTMX(r)) return renderFilm(w, r, catalog, match);
    // Looked up only so that an unknown film is answered with an error; the fragment itself needs
    // no more than the id.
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
    // An incomplete form changes nothing and returns to the film with the failure notice.
    if (!tmdbID || title.empty()) return seeOther(w, page + "?notice=match-failed");
    const Status matched = catalog.Rematch(r.stop, *id, title, *tmdbID);
    // NotFound may concern the film or the chosen result, so the film is looked up again. Only if
    // that fails too is the answer 404; otherwise the person returns to the film's page with a
    // notice.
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
    const bool ignore = r.FormValue("ignore") == "1";
    const Status removed = catalog.RemoveFilm(*id, ignore);
    if (!removed) return http::AnswerFailure(w, removed.error(), http::kPlainFailures);
    // Goes to the grid because the film's own page no longer exists. The notice tells whether the
    // file was also put on the ignored list.
    seeOther(w, ignore ? "/films?notice=ignored" : "/films?notice=removed");
  };
}

http::Handler FilmsIgnored(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    auto ignored = catalog.Ignored();
    if (answeredError(w, ignored)) return;
    Data files(Data::type::list);
    // rfind gives npos for a path without a slash, and npos + 1 wraps to 0, so the whole text
    // becomes the file name.
    for (const auto& f : *ignored) {
      files.push_back(Map({{"ID", Data(std::to_string(f.ID))},
                           {"Title", TextData(f.Title)},
                           {"File", TextData(f.File)},
                           {"FileName", TextData(f.File.substr(f.File.rfind('/') + 1))}}));
    }
    renderTemplate(w, "film_ignored",
                   Map({{"page", Data(true)},
                        {"files", files},
                        {"none", Data(ignored->empty())},
                        {"notice", noticeData(r.QueryValue("notice"))}}));
  };
}

http::Handler FilmAllow(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    const auto id = positiveOf(r.Var("id"));
    if (!id) return notFound(w);
    const Status allowed = catalog.Allow(*id);
    if (!allowed) return http::AnswerFailure(w, allowed.error(), http::kPlainFailures);
    // Returns to the list of ignored files, where the entry is now gone and others can be allowed
    // in turn.
    seeOther(w, "/films/ignored?notice=allowed");
  };
}

http::Handler FilmsReview(Catalog& catalog) {
  return [&catalog](http::ResponseWriter& w, http::Request& r) {
    // A missing or senseless page number shows the first page rather than an error.
    const std::int64_t pageNumber = positiveOf(r.QueryValue("page")).value_or(1);
    auto page = catalog.Review(pageNumber);
    if (answeredError(w, page)) return;
    Data films(Data::type::list);
    for (const auto& card : page->films) {
      // Starts from the same data as a card in the grid, so the review queue shows title, year and
      // poster alike.
      Data item = cardData(card);
      // The candidates come with the item as it scrolls into view: TMDB's search for its title.
      item.set("MatchURL", Data("/films/" + std::to_string(card.id) +
                                "/match?title=" + http::QueryEscape(card.title)));
      films.push_back(item);
    }
    renderTemplate(
        w, "film_review",
        Map({{"page", Data(true)},
             {"films", films},
             {"total", Data(countText(page->total))},
             {"none", Data(page->total == 0)},
             {"hasMore", Data(page->hasMore)},
             {"moreURL", Data("/films/review?page=" + std::to_string(page->page + 1))}}));
  };
}

// Needs no catalog and no data: the fragment is the same for every request.
void LibraryFragment(http::ResponseWriter& w, http::Request&) {
  renderPartial(w, "library", NoData());
}

}  // namespace library
