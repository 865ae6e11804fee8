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

// Runs the TMDB client against an in-process fake of the service, and hands answer bodies straight
// to the two readers. A fixture test first scripts the fake with answers keyed by title or image
// path, then calls a client pointed at the fake's addresses, and last compares both the result and
// the requests the fake recorded. Counting those requests is how the pause and retry tests tell an
// answer that came from the service from one the client gave by itself. The reader and address
// tests need no server, and the details test at the end makes a fake of its own.
class TMDBClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { client::GlobalInit(); }
  // Each call builds a new client with its own pair of HostPace objects, so a pause earned by one
  // client does not hold back the next one made here. A test about a shared pause must therefore
  // copy a client instead of calling this twice.
  TMDBClient client(std::chrono::milliseconds timeout = TMDBClient::kSearchTimeout,
                    std::chrono::milliseconds maxRetryWait = std::chrono::seconds(30)) const {
    return TMDBClient(
        TMDBOptions{tmdb_.URL(), "tok.en.x", tmdb_.ImageURL(), timeout, maxRetryWait});
  }
  // GoogleTest makes a new fixture object for each test, so scripted answers and recorded requests
  // do not carry over from one test to another.
  fakes::FakeTMDB tmdb_;
};

TEST_F(TMDBClientTest, SearchesWithTheTitleTheTokenAndFrench) {
  tmdb_.SetAnswer("Le Fabuleux Destin",
                  fakes::TMDBAnswer::Results({fakes::MovieResult(
                      194, "Le Fabuleux Destin d'Amélie Poulain", "Amélie",
                      "Amélie, une jeune serveuse...", 7.9, "2001-04-25", "/amelie.jpg")}));
  const TMDBClient tmdb = client();
  auto answer = tmdb.Search({}, "Le Fabuleux Destin", 2001);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(answer->results.size(), 1u);
  const MovieInfo& first = answer->results[0];
  EXPECT_EQ(first.title, "Le Fabuleux Destin d'Amélie Poulain");
  EXPECT_EQ(first.originalTitle, "Amélie");
  EXPECT_EQ(first.id, 194);
  EXPECT_EQ(first.guid, "tmdb://194");
  EXPECT_EQ(first.releaseDate, "2001-04-25");
  EXPECT_EQ(first.posterPath, "/amelie.jpg");
  EXPECT_DOUBLE_EQ(first.voteAverage, 7.9);

  const auto requests = tmdb_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/3/search/movie?query=Le+Fabuleux+Destin&language=fr&year=2001");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok.en.x");
  // Without a year the address stops after the language; the request checked above had
  // "&year=2001" added at its end.
  EXPECT_EQ(tmdb.SearchURL("Le Fabuleux Destin"),
            tmdb_.URL() + "/3/search/movie?query=Le+Fabuleux+Destin&language=fr");
}

TEST_F(TMDBClientTest, ATooManyRequestsAnswerIsSentOnceMoreAfterItsWait) {
  fakes::TMDBAnswer slowDown;
  slowDown.status = 429;
  slowDown.body = R"({"status_code":25,"status_message":"Your request count is over the limit."})";
  // A wait of zero seconds lets the retry go out at once, so the test exercises the second send
  // without spending time on it.
  slowDown.headers = {{"Retry-After", "0"}};
  // Once: the second answer is the search's.
  tmdb_.QueueAnswer("once", slowDown);
  // The queued 429 is used up by the first request and this standing answer serves the next, which
  // is why the search ends with 200 after two requests.
  tmdb_.SetAnswer(
      "once", fakes::TMDBAnswer::Results({fakes::MovieResult(1, "Une fois", "", "", 5, "", "")}));
  auto once = client().Search({}, "once");
  ASSERT_TRUE(once) << once.error().message;
  EXPECT_EQ(once->status, 200);
  ASSERT_EQ(once->results.size(), 1u);
  EXPECT_EQ(tmdb_.Count(), 2u);

  // Twice: the second refusal is the answer, and no third search goes out.
  tmdb_.ClearRequests();
  // Set as the standing answer, not queued, so the retry meets the same 429.
  tmdb_.SetAnswer("twice", slowDown);
  auto twice = client().Search({}, "twice");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->status, 429);
  EXPECT_TRUE(twice->Refused());
  EXPECT_EQ(tmdb_.Count(), 2u);

  // A wait longer than the cap is cut to the cap; a stop during the wait ends the search.
  tmdb_.ClearRequests();
  // The 3600 s asked for are cut to the 50 ms cap given below. That is under kWaitAtMost (1000
  // ms), so the search waits the pause out and tries again instead of being refused at once.
  slowDown.headers = {{"Retry-After", "3600"}};
  tmdb_.SetAnswer("long", slowDown);
  const auto start = std::chrono::steady_clock::now();
  auto capped = client(TMDBClient::kSearchTimeout, 50ms).Search({}, "long");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->status, 429);
  // A loose bound on purpose: it only has to tell a capped wait from an hour's, and a slow machine
  // must not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::stop_source stop;
  stop.request_stop();
  // The token has already fired when the search starts, so the outcome does not depend on timing.
  auto stopped = client().Search(stop.get_token(), "long");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::Cancelled);
}

// One 429 pauses the service for every copy of the client (every scan of the process shares
// the catalog's): nothing is sent to it until its Retry-After has passed, and a search meanwhile
// is refused at once rather than waiting a long pause out.
TEST_F(TMDBClientTest, ATooManyRequestsAnswerPausesTheServiceForEveryCopy) {
  fakes::TMDBAnswer slowDown;
  slowDown.status = 429;
  slowDown.headers = {{"Retry-After", "60"}};
  tmdb_.SetAnswer("first", slowDown);
  const TMDBClient first = client(TMDBClient::kSearchTimeout, 30s);
  // Copying the client copies its shared_ptr members, so both objects use one HostPace. It has to
  // be a real copy: a reference would show nothing about sharing.
  const TMDBClient copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
  auto refused = first.Search({}, "first");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(tmdb_.Count(), 1u);  // the pause (30 s, the cap) is too long to wait out
  // No answer is scripted for "other", and the fake gives 200 for such a title, as the separate
  // client below shows. A 429 here can thus only come from the client's own pause, and the
  // unchanged count confirms that nothing was sent.
  for (const TMDBClient* c : {&first, &copy}) {
    auto held = c->Search({}, "other");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
  }
  EXPECT_EQ(tmdb_.Count(), 1u);
  // A client of its own has a pace of its own.
  auto own = client().Search({}, "other");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(tmdb_.Count(), 2u);
}

TEST_F(TMDBClientTest, FetchesPostersInTheirSize) {
  tmdb_.SetImage("/w342/abc.jpg", "JPEG bytes");
  tmdb_.SetImage("/w342/page.jpg", "<html></html>", "text/html");
  auto poster = client().FetchPoster({}, "/abc.jpg");
  ASSERT_TRUE(poster) << poster.error().message;
  EXPECT_EQ(poster->bytes, "JPEG bytes");
  EXPECT_EQ(poster->contentType, "image/jpeg");
  EXPECT_EQ(tmdb_.Requests().back().target, "/t/p/w342/abc.jpg");
  EXPECT_EQ(tmdb_.Requests().back().header("Authorization"), "");  // images need no token
  // The fake does hold this image, but under the type text/html, so the content type is what gets
  // it refused; the next path was never given to the fake.
  EXPECT_FALSE(client().FetchPoster({}, "/page.jpg"));
  EXPECT_FALSE(client().FetchPoster({}, "/missing.jpg"));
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

  // The same HTML body under status 200. With 502 it is a refused answer whose body is not read;
  // with 200 the body must be a JSON object, so the search fails as Invalid.
  fakes::TMDBAnswer page = html;
  page.status = 200;
  tmdb_.SetAnswer("page", page);

  const TMDBClient tmdb = client(300ms);
  auto empty = tmdb.Search({}, "nothing");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->status, 200);
  EXPECT_TRUE(empty->results.empty());

  // An error status is an answer, whatever its body holds.
  for (const char* query : {"refused", "html"}) {
    SCOPED_TRACE(query);
    auto refusedAnswer = tmdb.Search({}, query);
    ASSERT_TRUE(refusedAnswer) << refusedAnswer.error().message;
    EXPECT_TRUE(refusedAnswer->Refused());
    EXPECT_TRUE(refusedAnswer->results.empty());
  }

  auto unreadable = tmdb.Search({}, "page");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, ErrorCode::Invalid);

  // Kept as the last search on this client, because timeouts count towards a pause of the API that
  // could then answer later searches in its place.
  auto late = tmdb.Search({}, "slow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::Upstream);

  // Relies on nothing listening on port 1 of the local machine. The client is a separate one, so
  // the timeout above has no bearing on its pace.
  auto unreachable = TMDBClient(TMDBOptions{"http://127.0.0.1:1", "t", ""}).Search({}, "x");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, ErrorCode::Upstream);
}

TEST_F(TMDBClientTest, AStopEndsAWaitingSearch) {
  fakes::TMDBAnswer hang;
  hang.hang = true;
  tmdb_.SetDefault(hang);
  const TMDBClient tmdb = client();
  std::stop_source stop;
  // Waiting for the fake to count the request makes the stop land during the exchange, not before
  // it. The thread is declared after the stop source it refers to, so it is joined before that
  // source is destroyed.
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
  // A missing or wrongly typed "results" still reads as success with no films, and text after the
  // first JSON value is ignored. Only a body whose first value is not a complete object fails:
  // empty, null, a string, or cut short.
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
      // An empty title stands for two outcomes here: no film kept, or a film whose title was not a
      // string, as with {"title":5}.
      EXPECT_EQ(info->empty() ? "" : info->front().title, c.title);
    }
  }
}

// The service's texts are stored and shown: a result with megabytes of title or overview is
// kept, and printed, bounded.
TEST(ReadSearchAnswer, BoundsTheServiceTexts) {
  const std::string huge(1u << 20, 't');
  const std::string body = R"({"results":[{"id":7,"title":")" + huge + R"(","original_title":"é)" +
                           huge + R"(","overview":")" + huge + R"(","poster_path":"/p.jpg"}]})";
  auto found = ReadSearchAnswer(body);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const MovieInfo& info = found->front();
  // The ellipsis counts within the limit: 499 letters and "…" make 500 characters.
  EXPECT_EQ(info.title, std::string(kMaxTitleChars - 1, 't') + "…");
  // The two-byte "é" shows that characters are counted, not bytes: "é", 498 letters and "…" are
  // again 500.
  EXPECT_EQ(info.originalTitle, "é" + std::string(kMaxTitleChars - 2, 't') + "…");
  EXPECT_EQ(info.overview, std::string(kMaxOverviewChars - 1, 't') + "…");
  EXPECT_EQ(info.posterPath, "/p.jpg");
  // In the printed line each of the three long texts is cut at 10000 characters, titles included,
  // which gives a little over 30000 bytes, under the 40000 allowed here.
  EXPECT_LT(info.printed.size(), 4 * kMaxOverviewChars);
  EXPECT_NE(info.printed.find(R"("id":7)"), std::string::npos);
}

TEST(SearchURL, EncodesTheTitleAsOneQueryValue) {
  struct Case {
    std::string title, url;
  };
  // "&" and "=" are encoded so that a title cannot add a parameter of its own. A space becomes
  // "+", so a literal "+" must become %2B to stay distinct, and "é" is written as its two UTF-8
  // bytes, %C3%A9.
  const Case cases[] = {
      {"The Matrix", "http://t/3/search/movie?query=The+Matrix&language=fr"},
      {"", "http://t/3/search/movie?query=&language=fr"},
      {"A&language=en", "http://t/3/search/movie?query=A%26language%3Den&language=fr"},
      {"100% é+/", "http://t/3/search/movie?query=100%25+%C3%A9%2B%2F&language=fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(TMDBClient(TMDBOptions{"http://t", "", ""}).SearchURL(c.title), c.url);
  }
}

TEST(ReadDetailsAnswer, KeepsWhatTheFilmPageShowsAndPassesOverOddMembers) {
  const auto details = ReadDetailsAnswer(fakes::MovieDetailsJSON(
      27205, {"Action", "Science-Fiction"}, 148, "Christopher Nolan",
      {{"Leonardo DiCaprio", "Cobb"}, {"Elliot Page", "Ariadne"}}, "/back.jpg"));
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ(details->id, 27205);
  EXPECT_EQ(details->genres, (std::vector<std::string>{"Action", "Science-Fiction"}));
  EXPECT_EQ(details->runtime, 148);
  EXPECT_EQ(details->director, "Christopher Nolan");  // the crew's director, not its first
  ASSERT_EQ(details->cast.size(), 2u);
  EXPECT_EQ(details->cast[1].name, "Elliot Page");
  EXPECT_EQ(details->cast[1].character, "Ariadne");
  EXPECT_EQ(details->backdropPath, "/back.jpg");

  // Each member is odd in its own way, yet the reading succeeds: a number among the genres and a
  // genre whose name is a number are skipped, leaving "Drame"; a null runtime stays 0; a cast that
  // is a string gives no actors; a director without a name leaves the field empty.
  const auto odd = ReadDetailsAnswer(
      R"({"id":"x","runtime":null,"genres":[1,{"name":2},{"name":"Drame"}],"backdrop_path":null,)"
      R"("credits":{"cast":"none","crew":[{"job":"Director"}]}})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->genres, std::vector<std::string>{"Drame"});
  EXPECT_EQ(odd->runtime, 0);
  EXPECT_TRUE(odd->cast.empty());
  EXPECT_EQ(odd->director, "");
  // Valid JSON is not enough: an array is refused just as HTML is.
  EXPECT_FALSE(ReadDetailsAnswer("[]"));
  EXPECT_FALSE(ReadDetailsAnswer("<html>"));
}

// The names of the details are stored, searched and shown like titles, and bounded alike.
TEST(ReadDetailsAnswer, BoundsTheServiceTexts) {
  const std::string huge(1u << 20, 'n');
  const std::string bounded = std::string(kMaxTitleChars - 1, 'n') + "…";
  const auto details =
      ReadDetailsAnswer(fakes::MovieDetailsJSON(1, {huge}, 90, huge, {{huge, huge}}, "/b.jpg"));
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ(details->genres, std::vector<std::string>{bounded});
  EXPECT_EQ(details->director, bounded);
  ASSERT_EQ(details->cast.size(), 1u);
  EXPECT_EQ(details->cast[0].name, bounded);
  EXPECT_EQ(details->cast[0].character, bounded);
}

TEST(Details, AsksForTheCreditsInFrenchInOneCall) {
  fakes::FakeTMDB tmdb;
  fakes::TMDBAnswer answer;
  answer.body = fakes::MovieDetailsJSON(238, {"Drame"}, 175, "Francis Ford Coppola", {}, "");
  tmdb.SetDetails(238, answer);
  const TMDBClient client(TMDBOptions{tmdb.URL(), "tok", tmdb.ImageURL()});
  const auto details = client.Details({}, 238);
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ(details->director, "Francis Ford Coppola");
  // A single request shows that the director came with the film's own answer and not from a second
  // call for the credits.
  ASSERT_EQ(tmdb.Requests().size(), 1u);
  EXPECT_EQ(tmdb.Requests()[0].target, "/3/movie/238?append_to_response=credits&language=fr-FR");
  EXPECT_EQ(tmdb.Requests()[0].header("Authorization"), "Bearer tok");
  // Film 1 was never given to the fake, which answers 404. Unlike a search, where an error status
  // is still an answer, Details turns it into a failure.
  const auto unknown = client.Details({}, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "TMDB answered 404");
}

}  // namespace
}  // namespace library
