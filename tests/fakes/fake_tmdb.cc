/*
 * Serves canned film search, details and image answers over loopback HTTP and records what was
 * asked. A test fills the maps of one shared State; each request runs State::serve on a server
 * thread, which logs it, has route() choose an answer, waits if that answer asks for it, and
 * writes it. One mutex guards State, and the choice is made under it, so a queued answer goes to a
 * single request. Destruction first wakes the waiting handlers and sees them leave, then stops the
 * server. The free functions build JSON texts for the answers.
 */
#include "tests/fakes/fake_tmdb.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace fakes {

struct FakeTMDB::State {
  mutable std::mutex mu;             // guards every member below; released while a request waits
  // The waits that take a std::stop_token exist on condition_variable_any, not on plain
  // condition_variable.
  std::condition_variable_any wake;  // signalled when the fake ends
  bool ending = false;
  int inFlight = 0;  // handlers running; the fake's end waits for them
  int maxInFlight = 0;
  std::condition_variable_any idle;
  std::optional<TMDBAnswer> fallback;
  std::map<std::string, TMDBAnswer> answers;  // by decoded query value, or query "\n" year
  std::map<std::string, std::deque<TMDBAnswer>> queued;  // by decoded query value
  std::map<std::string, TMDBAnswer> images;              // by path below "/t/p"
  std::map<std::string, TMDBAnswer> details;             // by path "/3/movie/{id}"
  std::vector<TMDBRequest> log;

  TMDBAnswer answerFor(const std::string& query, const std::string& year);
  TMDBAnswer route(const http::Request& r);
  void serve(http::ResponseWriter& w, http::Request& r);
  void wait(std::unique_lock<std::mutex>& lock, const TMDBAnswer& answer, std::stop_token stop);
};

namespace {

TMDBRequest record(const http::Request& r) {
  TMDBRequest rec;
  rec.method = r.method;
  rec.target = r.target;
  rec.path = r.path;
  rec.query = r.QueryValue("query");
  rec.language = r.QueryValue("language");
  rec.year = r.QueryValue("year");
  rec.headers = r.headers.All();
  return rec;
}

TMDBAnswer emptyResults() { return TMDBAnswer::Results({}); }

TMDBAnswer notFound() {
  TMDBAnswer a;
  a.status = 404;
  a.body =
      R"({"success":false,"status_code":34,"status_message":"The resource you requested could not be found."})";
  return a;
}

}  // namespace

std::string TMDBRequest::header(std::string_view name) const {
  // Only the asked name is converted; the logged keys are compared as they stand, so they must be
  // canonical already.
  const std::string canonical = http::Headers::Canonical(name);
  for (const auto& [key, value] : headers) {
    if (key == canonical) return value;
  }
  return "";
}

TMDBAnswer TMDBAnswer::Results(const std::vector<std::string>& results) {
  std::string list;
  for (const std::string& r : results) {
    // Elements "a" and "b" give [a,b] with total_results 2; an empty list gives [] with
    // total_pages 0.
    if (!list.empty()) list += ',';
    list += r;
  }
  TMDBAnswer a;
  a.body = R"({"page":1,"results":[)" + list + R"(],"total_pages":)" +
           (results.empty() ? "0" : "1") + R"(,"total_results":)" + std::to_string(results.size()) +
           "}";
  return a;
}

std::string MovieResult(long id, const std::string& title, const std::string& originalTitle,
                        const std::string& overview, double voteAverage,
                        const std::string& releaseDate, const std::string& posterPath) {
  // nlohmann makes an object of this list because each element is a pair starting with a string.
  // One element of another shape would turn the whole into an array.
  const nlohmann::json movie = {{"adult", false},
                                {"id", id},
                                {"original_language", "en"},
                                {"original_title", originalTitle},
                                {"overview", overview},
                                {"poster_path", posterPath},
                                {"release_date", releaseDate},
                                {"title", title},
                                {"vote_average", voteAverage},
                                {"vote_count", 1000}};
  return movie.dump();
}

TMDBAnswer FakeTMDB::State::answerFor(const std::string& query, const std::string& year) {
  // The queue is keyed by the query alone, so it also wins over an answer set for a year. A
  // used-up queue stays in the map as an empty deque, hence the empty() test before front().
  if (auto it = queued.find(query); it != queued.end() && !it->second.empty()) {
    TMDBAnswer next = std::move(it->second.front());
    it->second.pop_front();
    return next;
  }
  if (!year.empty()) {
    // The same key as SetAnswer(query, year) builds, for example "Alien\n1979". The line break
    // keeps it apart from a query "Alien1979".
    if (const auto it = answers.find(query + "\n" + year); it != answers.end()) return it->second;
  }
  if (const auto it = answers.find(query); it != answers.end()) return it->second;
  return fallback ? *fallback : emptyResults();
}

TMDBAnswer FakeTMDB::State::route(const http::Request& r) {
  if (r.path == "/3/search/movie") return answerFor(r.QueryValue("query"), r.QueryValue("year"));
  if (const auto it = details.find(r.path); it != details.end()) return it->second;
  if (r.path.starts_with("/t/p/")) {
    // Dropping four characters removes "/t/p" and keeps the slash: "/t/p/w342/abc.jpg" is looked
    // up as "/w342/abc.jpg".
    if (const auto it = images.find(r.path.substr(4)); it != images.end()) return it->second;
  }
  return notFound();
}

void FakeTMDB::State::wait(std::unique_lock<std::mutex>& lock, const TMDBAnswer& answer,
                           std::stop_token stop) {
  // Both waits release the lock, so other requests and the setters go on meanwhile. They end early
  // when the fake ends or the request is stopped; the predicate keeps a stray wake-up from doing
  // so. A hang has no time limit and takes precedence over a delay.
  if (answer.hang) {
    wake.wait(lock, stop, [this] { return ending; });
  } else if (answer.delay.count() > 0) {
    wake.wait_for(lock, stop, answer.delay, [this] { return ending; });
  }
}

void FakeTMDB::State::serve(http::ResponseWriter& w, http::Request& r) {
  TMDBAnswer answer;
  {
    std::unique_lock lock(mu);
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    log.push_back(record(r));
    // The answer is copied, and a queued one used up, before the wait: changing the answers during
    // a delay does not alter this request.
    answer = route(r);
    wait(lock, answer, r.stop);
  }
  // A hang writes nothing, even when the fake's end woke it. A delay that was cut short is still
  // answered.
  if (!answer.hang) {
    w.Header().Set("Content-Type", answer.contentType);
    for (const auto& [name, value] : answer.headers) w.Header().Add(name, value);
    w.WriteHeader(answer.status);
    w.Write(answer.body);
  }
  // The count drops only after the write, so the destructor's wait covers the answer being sent as
  // well.
  std::lock_guard lock(mu);
  --inFlight;
  idle.notify_all();
}

// The handler holds its own shared_ptr, so State lives at least as long as the handler does.
FakeTMDB::FakeTMDB()
    : state_(std::make_shared<State>()),
      server_("fake TMDB",
              [state = state_](http::ResponseWriter& w, http::Request& r) { state->serve(w, r); }) {
}

FakeTMDB::~FakeTMDB() {
  {
    // Setting the flag under the lock means no handler can miss it between testing it and falling
    // asleep; a later request finds it set and does not wait. Stop() comes after the block because
    // handlers need the lock to finish.
    std::unique_lock lock(state_->mu);
    state_->ending = true;
    state_->wake.notify_all();
    state_->idle.wait(lock, [this] { return state_->inFlight == 0; });
  }
  server_.Stop();
}

std::string FakeTMDB::URL() const { return server_.URL(); }

std::string FakeTMDB::ImageURL() const { return server_.URL() + "/t/p"; }

void FakeTMDB::SetAnswer(const std::string& query, const std::string& year, TMDBAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->answers[query + "\n" + year] = std::move(answer);
}

void FakeTMDB::QueueAnswer(const std::string& query, TMDBAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->queued[query].push_back(std::move(answer));
}

void FakeTMDB::SetImage(const std::string& path, std::string bytes, std::string contentType) {
  TMDBAnswer image;
  image.body = std::move(bytes);
  image.contentType = std::move(contentType);
  std::lock_guard lock(state_->mu);
  state_->images[path] = std::move(image);
}

void FakeTMDB::SetAnswer(const std::string& query, TMDBAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->answers[query] = std::move(answer);
}

void FakeTMDB::SetDetails(long id, TMDBAnswer answer) {
  std::lock_guard lock(state_->mu);
  // Keyed by the whole request path, as route() looks it up.
  state_->details["/3/movie/" + std::to_string(id)] = std::move(answer);
}

std::string MovieDetailsJSON(long id, const std::vector<std::string>& genres, int runtime,
                             const std::string& director,
                             const std::vector<std::pair<std::string, std::string>>& cast,
                             const std::string& backdropPath) {
  nlohmann::json g = nlohmann::json::array();
  for (std::size_t i = 0; i < genres.size(); ++i) {
    g.push_back({{"id", 10 + i}, {"name", genres[i]}});
  }
  nlohmann::json c = nlohmann::json::array();
  for (const auto& [name, character] : cast) {
    // The size is read before the element is added, so "order" runs 0, 1, 2.
    c.push_back({{"name", name}, {"character", character}, {"order", c.size()}});
  }
  nlohmann::json crew = nlohmann::json::array();
  // The director stands second: a reader that takes the first crew entry without checking "job"
  // gets the wrong name.
  crew.push_back({{"name", "Someone Else"}, {"job", "Producer"}});
  crew.push_back({{"name", director}, {"job", "Director"}});
  const nlohmann::json movie = {{"id", id},
                                {"genres", g},
                                {"runtime", runtime},
                                {"backdrop_path", backdropPath},
                                {"credits", {{"cast", c}, {"crew", crew}}}};
  return movie.dump();
}

void FakeTMDB::SetDefault(TMDBAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(answer);
}

void FakeTMDB::ClearAnswers() {
  // Only what answerFor() reads is cleared; images, details and the log stay.
  std::lock_guard lock(state_->mu);
  state_->answers.clear();
  state_->queued.clear();
  state_->fallback.reset();
}

std::vector<TMDBRequest> FakeTMDB::Requests() const {
  std::lock_guard lock(state_->mu);
  // The copy is made under the lock, so the caller can read it while more requests are logged.
  return state_->log;
}

int FakeTMDB::MaxInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->maxInFlight;
}

std::size_t FakeTMDB::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->log.size();
}

void FakeTMDB::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

}  // namespace fakes
