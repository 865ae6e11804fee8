// The TMDB client against an in-process fake of the movie search service, and the reading of
// its answers.

#include "library/tmdb.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>

#include "platform/client/client.h"
#include "tests/fakes/fake_tmdb.h"

namespace library {
namespace {

using namespace std::chrono_literals;

class TMDBClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { client::GlobalInit(); }
  fakes::FakeTMDB tmdb_;
};

TEST_F(TMDBClientTest, SearchesWithTheTitleTheTokenAndFrench) {
  tmdb_.SetAnswer("Le Fabuleux Destin",
                  fakes::TMDBAnswer::Results({fakes::MovieResult(
                      194, "Le Fabuleux Destin d'Amélie Poulain", "Amélie",
                      "Amélie, une jeune serveuse...", 7.9, "2001-04-25", "/amelie.jpg")}));
  const TMDBClient tmdb(tmdb_.URL(), "tok.en.x");
  auto answer = tmdb.Search({}, "Le Fabuleux Destin");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->first.title, "Le Fabuleux Destin d'Amélie Poulain");
  EXPECT_EQ(answer->first.originalTitle, "Amélie");
  EXPECT_EQ(answer->first.guid, "tmdb://194");
  EXPECT_EQ(answer->first.releaseDate, "2001-04-25");
  EXPECT_EQ(answer->first.posterPath, "/amelie.jpg");
  EXPECT_DOUBLE_EQ(answer->first.voteAverage, 7.9);

  const auto requests = tmdb_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/3/search/movie?query=Le+Fabuleux+Destin&language=fr");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok.en.x");
  EXPECT_EQ(tmdb.SearchURL("Le Fabuleux Destin"),
            tmdb_.URL() + "/3/search/movie?query=Le+Fabuleux+Destin&language=fr");
}

TEST_F(TMDBClientTest, AnswersAndFailures) {
  fakes::TMDBAnswer refused;
  refused.status = 401;
  refused.body = R"({"status_code":7,"status_message":"Invalid API key","success":false})";
  tmdb_.SetAnswer("refused", refused);
  fakes::TMDBAnswer html;
  html.status = 502;
  html.body = "<html>Bad gateway</html>";
  tmdb_.SetAnswer("html", html);
  fakes::TMDBAnswer slow;
  slow.delay = 30s;  // far past the client's limit; the fake's end cuts it short
  tmdb_.SetAnswer("slow", slow);

  const TMDBClient tmdb(tmdb_.URL(), "t", 300ms);
  auto empty = tmdb.Search({}, "nothing");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->first.title, "");
  EXPECT_EQ(empty->first.printed, "");

  auto refusedAnswer = tmdb.Search({}, "refused");
  ASSERT_TRUE(refusedAnswer) << refusedAnswer.error().message;
  EXPECT_EQ(refusedAnswer->status, 401);
  EXPECT_EQ(refusedAnswer->first.title, "");

  auto unreadable = tmdb.Search({}, "html");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, ErrorCode::Invalid);

  auto late = tmdb.Search({}, "slow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Upstream);

  auto unreachable = TMDBClient("http://127.0.0.1:1", "t").Search({}, "x");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, ErrorCode::Upstream);
}

TEST_F(TMDBClientTest, AStopEndsAWaitingSearch) {
  fakes::TMDBAnswer hang;
  hang.hang = true;
  tmdb_.SetDefault(hang);
  const TMDBClient tmdb(tmdb_.URL(), "t");
  std::stop_source stop;
  std::jthread stopper([&] {
    while (tmdb_.Count() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  auto answer = tmdb.Search(stop.get_token(), "x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(answer.error().message, "context canceled");
}

TEST(ReadSearchAnswer, ReadsTheFirstObjectResult) {
  struct Case {
    std::string body;
    bool ok;
    std::string title;  // of the result kept, "" for none
  };
  const Case cases[] = {
      {R"({"results":[{"title":"A"},{"title":"B"}]})", true, "A"},
      {R"({"results":[1,"x",null,{"title":"C"}]})", true, "C"},
      {R"({"results":{"title":"A"}})", true, ""},
      {R"({"page":1})", true, ""},
      {R"({"results":[]}) trailing text)", true, ""},
      {R"({"results":[{"title":"T"}]}{"second":1})", true, "T"},
      {R"({"results":[{"title":5}]})", true, ""},
      {"", false, ""},
      {"null", false, ""},
      {"\"text\"", false, ""},
      {"{\"results\":", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = ReadSearchAnswer(c.body);
    ASSERT_EQ(static_cast<bool>(info), c.ok);
    if (info) {
      EXPECT_EQ(info->title, c.title);
    }
  }
}

TEST(SearchURL, EncodesTheTitleAsOneQueryValue) {
  struct Case {
    std::string title, url;
  };
  const Case cases[] = {
      {"The Matrix", "http://t/3/search/movie?query=The+Matrix&language=fr"},
      {"", "http://t/3/search/movie?query=&language=fr"},
      {"A&language=en", "http://t/3/search/movie?query=A%26language%3Den&language=fr"},
      {"100% é+/", "http://t/3/search/movie?query=100%25+%C3%A9%2B%2F&language=fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(TMDBClient("http://t", "").SearchURL(c.title), c.url);
  }
}

}  // namespace
}  // namespace library
