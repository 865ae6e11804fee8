// tmdb: the library's client of The Movie Database (TMDB) movie search.
// A search is GET <baseURL>/3/search/movie?query=<title, form-encoded>&language=fr with
// "Accept: application/json" and "Authorization: Bearer <token>", one libcurl exchange limited
// by the client's timeout and abandoned when the caller's stop token fires. Nothing is retried.
// The answer is read as a JSON object (only its first value counts) whose "results" array gives
// the first object element as the film found.
// Errors: a search that cannot be sent or read to its end is ErrorCode::Upstream with curl's
// message (Cancelled "context canceled" when the stop token fired); an answer that is not a JSON
// object is ErrorCode::Invalid with the decoder's message. An error status with a JSON object
// body is an answer like any other.
// Threads: a TMDBClient holds only what it was made with and never changes; any number of
//   threads may search through one client at once. The token is a secret: never logged.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/result.h"

namespace library {

// What a search keeps from the first result; empty/zero for what the result lacks.
struct MovieInfo {
  std::string title;
  std::string originalTitle;
  std::string overview;
  double voteAverage = 0;
  std::string releaseDate;  // "YYYY-MM-DD" as the service writes it
  std::string guid;         // "tmdb://<id>"
  std::string posterPath;
  std::string printed;  // the result as one JSON line, members in key order; "" when none
};

// One search's outcome: the answer's status and its first result (all empty when it had none).
struct SearchAnswer {
  long status = 0;
  MovieInfo first;
};

class TMDBClient {
 public:
  // Time limit of one search exchange, from sending to the end of the answer.
  static constexpr std::chrono::milliseconds kSearchTimeout{15000};

  // `baseURL`: scheme and host, without a final "/".
  TMDBClient(std::string baseURL, std::string token,
             std::chrono::milliseconds timeout = kSearchTimeout);
  // The client of the deployment's settings (tmdbBaseURL, tmdbToken).
  explicit TMDBClient(const config::Settings& settings,
                      std::chrono::milliseconds timeout = kSearchTimeout);

  // The address a search for `title` is sent to.
  std::string SearchURL(std::string_view title) const;
  Result<SearchAnswer> Search(std::stop_token stop, std::string_view title) const;

 private:
  std::string baseURL_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

// Reads a search answer body (see above); used by Search and by its tests.
Result<MovieInfo> ReadSearchAnswer(std::string_view body);

}  // namespace library
