#include "library/tmdb.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/client/client.h"
#include "platform/http/http.h"
#include "platform/json/json_codec.h"

namespace library {
namespace {

std::string textOf(const json::Node& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

MovieInfo infoOf(const json::Node& result) {
  MovieInfo info;
  info.title = textOf(result, "title");
  info.originalTitle = textOf(result, "original_title");
  info.overview = textOf(result, "overview");
  info.releaseDate = textOf(result, "release_date");
  info.posterPath = textOf(result, "poster_path");
  if (const auto it = result.find("vote_average"); it != result.end() && it->is_number()) {
    info.voteAverage = it->get<double>();
  }
  if (const auto it = result.find("id"); it != result.end() && it->is_number_integer()) {
    info.guid = "tmdb://" + it->dump();
  }
  json::AppendNode(info.printed, nlohmann::json(result));  // members in key order
  return info;
}

}  // namespace

TMDBClient::TMDBClient(std::string baseURL, std::string token, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), timeout_(timeout) {}

TMDBClient::TMDBClient(const config::Settings& settings, std::chrono::milliseconds timeout)
    : TMDBClient(settings.tmdbBaseURL, settings.tmdbToken, timeout) {}

std::string TMDBClient::SearchURL(std::string_view title) const {
  std::string url = baseURL_;
  url += "/3/search/movie?query=";
  url += http::QueryEscape(title);
  url += "&language=fr";
  return url;
}

Result<SearchAnswer> TMDBClient::Search(std::stop_token stop, std::string_view title) const {
  client::Request request;
  request.method = "GET";
  request.url = SearchURL(title);
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token_}};
  request.timeout = timeout_;
  const client::Response answer = TRY(client::Do(request, std::move(stop)));
  MovieInfo first = TRY(ReadSearchAnswer(answer.body));
  return SearchAnswer{answer.status, std::move(first)};
}

Result<MovieInfo> ReadSearchAnswer(std::string_view body) {
  // Like a stream decoder: the first JSON value counts, whatever follows it is ignored.
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(ErrorCode::Invalid, parsed.error().message);
  const json::Node& answer = *parsed;
  if (!answer.is_object()) {
    return Fail(ErrorCode::Invalid, std::string("json: cannot unmarshal ") + answer.type_name() +
                                        " into value of type object");
  }
  const auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return MovieInfo{};
  const auto first = std::find_if(results->begin(), results->end(),
                                  [](const json::Node& r) { return r.is_object(); });
  if (first == results->end()) return MovieInfo{};
  return infoOf(*first);
}

}  // namespace library
