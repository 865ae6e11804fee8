/*
 * Asks a movie service over HTTP for search results, details and images, and turns its JSON into
 * records with bounded titles, names and overviews. Each request first consults a shared pace,
 * searches_ or images_, and reports its outcome there, so one call's trouble can hold back the
 * next. Searches and details share one pace; images have their own, so a pause there does not stop
 * searches. The two Read functions need no client: they fail on a body that does not parse or is
 * not an object, and leave defaults for members that are missing or of the wrong type.
 */
#include "library/tmdb.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/client/client.h"
#include "platform/decimal.h"
#include "platform/http/http.h"
#include "platform/json/json_codec.h"
#include "platform/tasks/clock.h"
#include "platform/utf8.h"

namespace library {
namespace {

constexpr long kTooManyRequests = 429;
constexpr std::chrono::milliseconds kDefaultRetryWait{1000};

// An absent, null or non-string member gives "", so callers need no type check before reading; get
// on a wrong type would throw.
std::string textOf(const json::Node& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result as it is printed: its texts bounded like those stored, so that a service that
// sends megabytes of title cannot fill the log with them.
nlohmann::json printable(const json::Node& result) {
  // A copy, since the result is const and infoOf still reads the unshortened original.
  nlohmann::json printed(result);
  for (auto& [key, value] : printed.items()) {
    if (value.is_string()) {
      value = utf8::Bounded(value.get_ref<const std::string&>(), kMaxOverviewChars);
    }
  }
  return printed;
}

MovieInfo infoOf(const json::Node& result) {
  MovieInfo info;
  info.title = utf8::Bounded(textOf(result, "title"), kMaxTitleChars);
  info.originalTitle = utf8::Bounded(textOf(result, "original_title"), kMaxTitleChars);
  info.overview = utf8::Bounded(textOf(result, "overview"), kMaxOverviewChars);
  info.releaseDate = textOf(result, "release_date");
  info.posterPath = textOf(result, "poster_path");
  if (const auto it = result.find("vote_average"); it != result.end() && it->is_number()) {
    info.voteAverage = it->get<double>();
  }
  if (const auto it = result.find("id"); it != result.end() && it->is_number_integer()) {
    info.id = it->get<std::int64_t>();
    info.guid = "tmdb://" + it->dump();
  }
  json::AppendNode(info.printed, printable(result));  // members in key order
  return info;
}

// Retry-After in seconds ("120"); an absent or unreadable value (an HTTP date included, which
// the service does not send) waits the default.
std::chrono::milliseconds retryWaitOf(std::string_view header, std::chrono::milliseconds cap) {
  const auto seconds = decimal::Parse<long>(header);
  if (!seconds) return std::min(kDefaultRetryWait, cap);
  // Compared in seconds, before any conversion to milliseconds, so a huge value cannot overflow.
  // With a cap of 5000 ms, "120" gives 5000 ms and "3" gives 3000 ms.
  if (*seconds > cap.count() / 1000) return cap;
  return std::chrono::seconds(*seconds);
}

}  // namespace

TMDBClient::TMDBClient(TMDBOptions options) : options_(std::move(options)) {}

// The three values are matched by position, so their order must follow the fields of TMDBOptions;
// the remaining options keep their defaults.
TMDBClient::TMDBClient(const config::Settings& settings)
    : TMDBClient(TMDBOptions{settings.tmdbBaseURL, settings.tmdbToken, settings.tmdbImageURL}) {}

std::string TMDBClient::SearchURL(std::string_view title, std::optional<int> year) const {
  std::string url = options_.baseURL;
  url += "/3/search/movie?query=";
  // Escaped because a title is free text: a bare "&" or "#" in it would cut the query short.
  url += http::QueryEscape(title);
  url += "&language=fr";
  if (year) url += "&year=" + std::to_string(*year);
  return url;
}

// Sends one request and reports its outcome to searches_. A status of 400 or more comes back as an
// answer with no results, not as an error, so that Search can recognise a 429. retryAfter is
// written only for a 429.
Result<SearchAnswer> TMDBClient::searchOnce(const std::stop_token& stop, const std::string& url,
                                            std::chrono::milliseconds& retryAfter) const {
  client::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + options_.token}};
  request.timeout = options_.timeout;
  auto sent = client::Do(request, stop);
  if (!sent) {
    // Failures with any other code leave the pace as it was.
    if (sent.error().code == ErrorCode::Upstream) searches_->Failed();
    return std::move(sent).error();
  }
  const client::Response& answer = *sent;
  // Any HTTP answer counts here, a 500 included; a 429 then sets its pause on top.
  searches_->Answered();
  if (answer.status == kTooManyRequests) {
    retryAfter = retryWaitOf(answer.Header("Retry-After"), options_.maxRetryWait);
    searches_->SlowDown(retryAfter);
  }
  if (answer.status >= 400) return SearchAnswer{answer.status, {}};
  return SearchAnswer{answer.status, TRY(ReadSearchAnswer(answer.body))};
}

// Sends at most two requests. A 429 on the first pass goes round again, and the pause that
// searchOnce has just set is waited out at the top of the loop; the second answer is returned
// whatever its status. Transport errors leave through TRY and are not retried.
Result<SearchAnswer> TMDBClient::Search(std::stop_token stop, std::string_view title,
                                        std::optional<int> year) const {
  const std::string url = SearchURL(title, year);
  std::chrono::milliseconds retryAfter{0};
  for (int sent = 0;; ++sent) {
    // A paused API is not asked: a short pause is waited out, a long one refuses the search,
    // so that no lookup of any scan sits out a long Retry-After.
    const std::chrono::milliseconds paused = searches_->Remaining();
    // This 429 is made here without a request, so callers see a paused service and a refusing one
    // alike. It can also end the second pass, when the wait just named is too long.
    if (paused > kWaitAtMost) return SearchAnswer{kTooManyRequests, {}};
    if (paused.count() > 0 && !tasks::WaitFor(paused, stop)) {
      return Fail(ErrorCode::Cancelled, "context canceled");
    }
    SearchAnswer answer = TRY(searchOnce(stop, url, retryAfter));
    // The service asks us to slow down: asked once more, after the wait it names.
    if (answer.status != kTooManyRequests || sent == 1) return answer;
  }
}

std::string TMDBClient::DetailsURL(std::int64_t id) const {
  return options_.baseURL + "/3/movie/" + std::to_string(id) +
         "?append_to_response=credits&language=fr-FR";
}

// Unlike Search, this neither waits nor retries: any remaining pause refuses the call, and a
// status of 400 or more is an error.
Result<MovieDetails> TMDBClient::Details(std::stop_token stop, std::int64_t id) const {
  // The details ride on the API's pace too: a paused API is not asked for them.
  if (searches_->Remaining().count() > 0) {
    return Fail(ErrorCode::Upstream, "TMDB paused after failures");
  }
  client::Request request;
  request.method = "GET";
  request.url = DetailsURL(id);
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + options_.token}};
  request.timeout = options_.timeout;
  auto sent = client::Do(request, std::move(stop));
  if (!sent) {
    if (sent.error().code == ErrorCode::Upstream) searches_->Failed();
    return std::move(sent).error();
  }
  searches_->Answered();
  const client::Response& answer = *sent;
  if (answer.status == kTooManyRequests) {
    searches_->SlowDown(retryWaitOf(answer.Header("Retry-After"), options_.maxRetryWait));
  }
  if (answer.status >= 400) {
    return Fail(ErrorCode::Upstream, "TMDB answered " + std::to_string(answer.status));
  }
  MovieDetails details = TRY(ReadDetailsAnswer(answer.body));
  // Zero means the answer carried no usable id, so the one asked for is filled in.
  if (details.id == 0) details.id = id;
  return details;
}

Result<Image> TMDBClient::FetchPoster(std::stop_token stop, std::string_view posterPath) const {
  return FetchImage(std::move(stop), kPosterSize, posterPath);
}

Result<Image> TMDBClient::FetchImage(std::stop_token stop, std::string_view size,
                                     std::string_view posterPath) const {
  if (images_->Remaining().count() > 0) {
    return Fail(ErrorCode::Upstream, "image service paused after failures");
  }
  client::Request request;
  request.method = "GET";
  // Nothing is put between size and path, so posterPath must bring its own leading slash: "w500"
  // and "/a.jpg" end in "/w500/a.jpg". No Authorization header is set, so the API token is not
  // sent to the image host.
  request.url = options_.imageURL + "/" + std::string(size) + std::string(posterPath);
  // The shorter limit wins, so a generous API timeout does not stretch an image download.
  request.timeout = std::min(options_.timeout, kPosterTimeout);
  auto sent = client::Do(request, std::move(stop));
  if (!sent) {
    if (sent.error().code == ErrorCode::Upstream) images_->Failed();
    return std::move(sent).error();
  }
  images_->Answered();
  client::Response& answer = *sent;
  // Stricter than the API calls: even another 2xx status is refused, as only a 200 is taken to
  // carry the whole image.
  if (answer.status != 200) {
    return Fail(ErrorCode::Upstream, "image answered " + std::to_string(answer.status));
  }
  std::string type = answer.Header("Content-Type");
  // Keeps an HTML page sent with status 200 from being returned as an image.
  if (!type.starts_with("image/")) return Fail(ErrorCode::Upstream, "not an image: " + type);
  if (answer.body.size() > kMaxImageBytes) return Fail(ErrorCode::Upstream, "image too large");
  return Image{std::move(type), std::move(answer.body)};
}

Result<std::vector<MovieInfo>> ReadSearchAnswer(std::string_view body) {
  // Like a stream decoder: the first JSON value counts, whatever follows it is ignored.
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(ErrorCode::Invalid, parsed.error().message);
  const json::Node& answer = *parsed;
  if (!answer.is_object()) {
    return Fail(ErrorCode::Invalid, std::string("json: cannot unmarshal ") + answer.type_name() +
                                        " into value of type object");
  }
  std::vector<MovieInfo> found;
  const auto results = answer.find("results");
  // An object without a results array means nothing found, not a failure: {"results":null} gives
  // an empty list.
  if (results == answer.end() || !results->is_array()) return found;
  for (const json::Node& r : *results) {
    if (r.is_object()) found.push_back(infoOf(r));
  }
  return found;
}

}  // namespace library

namespace library {

Result<MovieDetails> ReadDetailsAnswer(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(ErrorCode::Invalid, parsed.error().message);
  const json::Node& answer = *parsed;
  if (!answer.is_object()) {
    return Fail(ErrorCode::Invalid, std::string("json: cannot unmarshal ") + answer.type_name() +
                                        " into value of type object");
  }
  MovieDetails details;
  if (const auto it = answer.find("id"); it != answer.end() && it->is_number_integer()) {
    details.id = it->get<std::int64_t>();
  }
  if (const auto it = answer.find("runtime"); it != answer.end() && it->is_number_integer()) {
    // A negative runtime becomes 0, the lowest value kept.
    details.runtime = std::max<std::int64_t>(0, it->get<std::int64_t>());
  }
  details.backdropPath = textOf(answer, "backdrop_path");
  // Names are stored, searched and shown like titles: bounded the same way.
  const auto name = [](const json::Node& node, const char* key) {
    return utf8::Bounded(textOf(node, key), kMaxTitleChars);
  };
  if (const auto it = answer.find("genres"); it != answer.end() && it->is_array()) {
    for (const json::Node& g : *it) {
      if (g.is_object() && !textOf(g, "name").empty()) details.genres.push_back(name(g, "name"));
    }
  }
  const auto credits = answer.find("credits");
  // Without credits, what was read so far is still returned, with no cast and no director.
  if (credits == answer.end() || !credits->is_object()) return details;
  if (const auto cast = credits->find("cast"); cast != credits->end() && cast->is_array()) {
    for (const json::Node& c : *cast) {
      // Counts the entries kept, not those seen, so nameless ones skipped below do not use up a
      // place.
      if (details.cast.size() >= MovieDetails::kCastKept) break;
      if (c.is_object() && !textOf(c, "name").empty()) {
        details.cast.push_back({name(c, "name"), name(c, "character")});
      }
    }
  }
  if (const auto crew = credits->find("crew"); crew != credits->end() && crew->is_array()) {
    for (const json::Node& c : *crew) {
      // The first crew member with this exact job wins; with two directors listed, the second is
      // not kept.
      if (c.is_object() && textOf(c, "job") == "Director") {
        details.director = name(c, "name");
        break;
      }
    }
  }
  return details;
}

}  // namespace library
