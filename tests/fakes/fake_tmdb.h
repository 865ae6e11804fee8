// fake_tmdb: a stand-in for The Movie Database search and image services, for tests. One
// loopback server (127.0.0.1, a free port, its own thread) answers GET /3/search/movie and the
// images below ImageURL(). A search's answer is chosen by the decoded "query" and "year" values:
// first an answer queued for that query (each used once, in order), then one set for that query
// and year, then one set for the query, else the default, which is a JSON object with an empty
// "results" list. GET /3/movie/{id} answers what SetDetails gave for that id, else 404. An answer
// can be a list of results, any body with any status and headers, a delay before answering, or a
// hang that holds the request until the client gives up or the fake ends. An image is answered as
// set by SetImage; any other path is answered 404 with a JSON status object, as the service does.
// Every request is logged (target, decoded path, query and year, headers) before it is answered.
//
// Threads: every method may be called from any thread while the server runs. The state lives
// behind one lock, which a delayed or hanging request releases while it waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/loopback.h"

namespace fakes {

struct TMDBRequest {
  std::string method;
  std::string target;                                        // as received, query included
  std::string path;                                          // decoded path
  std::string query;                                         // decoded value of "query"
  std::string language;                                      // decoded value of "language"
  std::string year;                                          // decoded value of "year"
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  std::string header(std::string_view name) const;           // first value, "" when absent
};

struct TMDBAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json;charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // more answer headers
  std::chrono::milliseconds delay{0};                        // waits this long before answering
  bool hang = false;                                         // never answers while the client waits

  // 200 with {"page":1,"results":[...],"total_pages":1,"total_results":N}; each element is a
  // JSON text used as it stands (objects, or anything else to test the reader).
  static TMDBAnswer Results(const std::vector<std::string>& results);
};

// A details answer of /3/movie/{id} with credits: genres, runtime, backdrop, the director in the
// crew (after another job) and the cast with their characters.
std::string MovieDetailsJSON(long id, const std::vector<std::string>& genres, int runtime,
                             const std::string& director,
                             const std::vector<std::pair<std::string, std::string>>& cast,
                             const std::string& backdropPath);

// One JSON result object with the members the search service gives for a film.
std::string MovieResult(long id, const std::string& title, const std::string& originalTitle,
                        const std::string& overview, double voteAverage,
                        const std::string& releaseDate, const std::string& posterPath);

class FakeTMDB {
 public:
  FakeTMDB();  // listens and serves; aborts the test process if it cannot listen
  ~FakeTMDB();
  FakeTMDB(const FakeTMDB&) = delete;
  FakeTMDB& operator=(const FakeTMDB&) = delete;

  int Port() const { return server_.Port(); }
  std::string URL() const;       // "http://127.0.0.1:P", no final "/"
  std::string ImageURL() const;  // URL() + "/t/p": the base of the images

  void SetAnswer(const std::string& query, TMDBAnswer answer);
  void SetAnswer(const std::string& query, const std::string& year, TMDBAnswer answer);
  void QueueAnswer(const std::string& query, TMDBAnswer answer);
  // The image at ImageURL() + `path` ("/w342/abc.jpg"): 200 with `bytes` as `contentType`.
  void SetImage(const std::string& path, std::string bytes, std::string contentType = "image/jpeg");
  void SetDefault(TMDBAnswer answer);
  // The answer to GET /3/movie/{id} (else 404 as the service answers an unknown id).
  void SetDetails(long id, TMDBAnswer answer);
  void ClearAnswers();  // back to the empty-results default for every query

  std::vector<TMDBRequest> Requests() const;
  // The most requests the fake has been answering at one time.
  int MaxInFlight() const;
  std::size_t Count() const;
  void ClearRequests();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the server's connection threads
  LoopbackServer server_;
};

}  // namespace fakes
