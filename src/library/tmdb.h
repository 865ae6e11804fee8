// tmdb: the library's client of The Movie Database (TMDB): its movie search and its image
// service.
// A search is GET <baseURL>/3/search/movie?query=<title, form-encoded>&language=fr, followed by
// "&year=<year>" when a year is given, with "Accept: application/json" and "Authorization: Bearer
// <token>". A film's details are GET <baseURL>/3/movie/<id>?append_to_response=credits&language=
// fr-FR with the same headers: its genres, runtime, backdrop, director and cast in one answer. An
// image is GET <imageURL>/<size><poster path>, with no token. Each exchange is one
// libcurl exchange limited by the client's timeout and abandoned when the caller's stop token
// fires. A search answered 429 pauses the API for the whole process (HostPace, shared by every
// copy of the client) for the answer's Retry-After (seconds; capped at maxRetryWait, 1 s when
// absent or unreadable); a run of searches that time out or cannot connect pauses it too, and
// the image service likewise. While a host is paused nothing is sent to it: a search waits
// when the pause ends within kWaitAtMost, and is otherwise answered at once as refused (status
// 429, nothing sent); so a search answered 429 is sent once more only after a short wait.
// Nothing else is retried. A poster fetch is limited to kPosterTimeout.
// The answer is read as a JSON object (only its first value counts) whose "results" array gives
// its object elements as the films found, in order. The service's texts are bounded before
// anything keeps them (utf8::Bounded, cut on a character, marked "…"): titles, original titles
// and the details' names (genres, director, cast names and characters) at kMaxTitleChars
// characters, overviews at kMaxOverviewChars, and every text of the printed result at
// kMaxOverviewChars.
// Errors: a search that cannot be sent or read to its end is ErrorCode::Upstream with curl's
// message (Cancelled "context canceled" when the stop token fired, also during the wait before a
// retry); an answer with a status below 400 that is not a JSON object is ErrorCode::Invalid with
// the decoder's message. An answer with an error status is no error here: its status is given and
// its body not read.
// Threads: a TMDBClient holds only what it was made with and never changes; any number of
//   threads may use one client at once. The token is a secret: never logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "library/host_pace.h"
#include "platform/config/config.h"
#include "platform/result.h"

namespace library {

inline constexpr std::size_t kMaxTitleChars = 500;
inline constexpr std::size_t kMaxOverviewChars = 10000;

// What the library keeps of one search result; empty/zero for what the result lacks.
struct MovieInfo {
  std::int64_t id = 0;  // TMDB's id, 0 when the result has none
  std::string title;
  std::string originalTitle;
  std::string overview;
  double voteAverage = 0;
  std::string releaseDate;  // "YYYY-MM-DD" as the service writes it
  std::string guid;         // "tmdb://<id>"
  std::string posterPath;   // "/abc.jpg"
  std::string printed;      // the result as one JSON line, members in key order
};

// One search's outcome: the status of the last answer and, when it was below 400, its results.
struct SearchAnswer {
  long status = 0;
  std::vector<MovieInfo> results;
  bool Refused() const { return status >= 400; }
};

// What a film's details add to its search result; empty/zero for what the answer lacks.
struct MovieDetails {
  std::int64_t id = 0;
  std::vector<std::string> genres;  // in the service's order
  std::int64_t runtime = 0;         // minutes
  std::string director;             // the first crew member whose job is "Director"
  struct Actor {
    std::string name;
    std::string character;
  };
  std::vector<Actor> cast;  // billing order, at most kCastKept
  std::string backdropPath;
  static constexpr std::size_t kCastKept = 8;
};

struct Image {
  std::string contentType;
  std::string bytes;
};

struct TMDBOptions {
  std::string baseURL;   // scheme and host of the API, without a final "/"
  std::string token;     // the API read access token
  std::string imageURL;  // base of the image service, without a final "/"
  std::chrono::milliseconds timeout{15000};
  std::chrono::milliseconds maxRetryWait{30000};
};

class TMDBClient {
 public:
  static constexpr std::chrono::milliseconds kSearchTimeout{15000};
  // The poster size the library keeps: 342 pixels wide, enough for a card and a details page.
  static constexpr std::string_view kPosterSize = "w342";
  // Larger images than this are refused: a poster is some tens of kilobytes.
  static constexpr std::size_t kMaxImageBytes = 8u << 20;
  // The longest a search waits for a paused API before it is answered as refused.
  static constexpr std::chrono::milliseconds kWaitAtMost{1000};
  static constexpr std::chrono::milliseconds kPosterTimeout{5000};

  explicit TMDBClient(TMDBOptions options);
  // The client of the deployment's settings (tmdbBaseURL, tmdbToken, tmdbImageURL).
  explicit TMDBClient(const config::Settings& settings);

  // The address a search for `title` (and `year`, when given) is sent to.
  std::string SearchURL(std::string_view title, std::optional<int> year = std::nullopt) const;
  Result<SearchAnswer> Search(std::stop_token stop, std::string_view title,
                              std::optional<int> year = std::nullopt) const;
  // The details of film `id`. Fails like a search (Upstream, Cancelled, Invalid); an answer with
  // an error status is Upstream "TMDB answered <status>".
  Result<MovieDetails> Details(std::stop_token stop, std::int64_t id) const;
  std::string DetailsURL(std::int64_t id) const;
  // The image at `path` in `size` ("w780"), checked as FetchPoster's.
  Result<Image> FetchImage(std::stop_token stop, std::string_view size,
                           std::string_view path) const;
  // The poster at `posterPath` in kPosterSize. Fails (Upstream) on a transport failure, a status
  // other than 200, a type that is not an image, or more than kMaxImageBytes.
  Result<Image> FetchPoster(std::stop_token stop, std::string_view posterPath) const;

 private:
  Result<SearchAnswer> searchOnce(const std::stop_token& stop, const std::string& url,
                                  std::chrono::milliseconds& retryAfter) const;

  TMDBOptions options_;
  std::shared_ptr<HostPace> searches_ = std::make_shared<HostPace>();  // the API's pace
  std::shared_ptr<HostPace> images_ = std::make_shared<HostPace>();    // the image service's
};

// Reads a search answer body (see above); used by Search and by its tests.
Result<std::vector<MovieInfo>> ReadSearchAnswer(std::string_view body);
// Reads a details answer body: a JSON object, its members as MovieDetails names them ("genres"
// objects' "name", "credits" "cast" and "crew"); members of another type are passed over.
Result<MovieDetails> ReadDetailsAnswer(std::string_view body);

}  // namespace library
