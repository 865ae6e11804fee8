#include "debridlink/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/debridlink_fixture.h"

namespace debridlink {
namespace {

using testing::errorOf;
using testing::Operation;
using testing::ServiceTest;

// Both paths belong to the described dialect, which refreshes under the API's base address; in v2
// the refresh would go to the site's /api/oauth/token instead.
constexpr std::string_view kLinks = "/api/v2/downloader/links";
constexpr std::string_view kRefresh = "/api/v2/oauth/token";

// The name serves only as the trace label that tells which call failed inside a loop.
struct NamedOperation {
  std::string name;
  Operation run;
};

// The default stop tokens made by {} can never fire, so these calls end only by their own result.
// An API call added to the client belongs here too, so that the test without an account covers it.
std::vector<NamedOperation> everyOperation() {
  return {
      {"ListLinks", [](Client& c) { return errorOf(c.ListLinks({})); }},
      {"AddLink", [](Client& c) { return errorOf(c.AddLink({}, "https://example.com/f")); }},
      {"RemoveLinks", [](Client& c) { return errorOf(c.RemoveLinks({}, {"link-1"})); }},
      {"ListFiles", [](Client& c) { return errorOf(c.ListFiles({}, "link-1")); }},
      {"CreateTranscode",
       [](Client& c) { return errorOf(c.CreateTranscode({}, "file-1", "original")); }},
  };
}

TEST_F(ServiceTest, WithoutAccountNothingIsSent) {
  for (const auto& op : everyOperation()) {
    SCOPED_TRACE(op.name);
    // No SetAccount follows, so doJSON must fail at its first check, before it looks at the expiry
    // or builds a request.
    Client client = newClient();
    EXPECT_EQ(op.run(client), "no active Debrid account");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ServiceTest, RequestsCarryMethodPathBodyAndHeaders) {
  // Every answer is a canned success, so that only the request is under test.
  fake_.SetAnswer("", "/api/v2/files/a/b c?d", 200, "[]");
  fake_.SetAnswer("", "/api/v2/stream/transcode", 200, "{}");
  expectOneRequestEach({
      {"ListLinks", [](Client& c) { return errorOf(c.ListLinks({})); }, "GET",
       "/api/v2/downloader/links", ""},
      {"AddLink",
       [](Client& c) { return errorOf(c.AddLink({}, "https://h.example/a b?x=1&y=<2>")); }, "POST",
       "/api/v2/downloader/add", R"({"url":"https://h.example/a b?x=1\u0026y=\u003c2\u003e"})"},
      {"RemoveLinks",
       [](Client& c) {
         // The quote inside the second id shows that ids are escaped as JSON strings rather than
         // pasted into the body.
         return errorOf(c.RemoveLinks({}, {"L1", "L\"2"}));
       },
       "DELETE", "/api/v2/downloader/links", R"({"ids":["L1","L\"2"]})"},
      {"ListFiles", [](Client& c) { return errorOf(c.ListFiles({}, "a/b c?d")); }, "GET",
       "/api/v2/files/a%2Fb%20c%3Fd", ""},
      {"CreateTranscode",
       [](Client& c) { return errorOf(c.CreateTranscode({}, "file-9", "original")); }, "POST",
       "/api/v2/stream/transcode", R"({"fileId":"file-9","preset":"original"})"},
  });
}

TEST_F(ServiceTest, QueryParametersAreFormEncodedInKeyOrder) {
  Client client = clientWithAccount();
  // Key b is given first but must be sent last. The two values of a keep their order as a repeated
  // key, the ampersand becomes %26 and the space becomes a plus sign.
  const http::Values params = {{"b", {"x y"}}, {"a", {"1", "&2"}}};
  auto answer = client.doJSON({}, "GET", "downloader/links", &params, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].target, "/api/v2/downloader/links?a=1&a=%262&b=x+y");
}

TEST_F(ServiceTest, AnswersAreDecodedStraightIntoRecords) {
  // The unknown key "extra" must be skipped without an error, so the service can add fields
  // without breaking the client.
  fake_.SetAnswer("GET", std::string(kLinks), 200,
                  R"([{"id":"L1","originalLink":"o","downloadLink":"d","host":"h",)"
                  R"("status":"downloaded","created_at":"2025-06-12T14:26:21Z","extra":1}])");
  Client client = clientWithAccount();
  auto links = client.ListLinks({});
  ASSERT_TRUE(links) << links.error().message;
  ASSERT_EQ(links->size(), 1u);
  const Link& l = links->front();
  EXPECT_EQ(l.ID, "L1");
  EXPECT_EQ(l.OriginalLink, "o");
  EXPECT_EQ(l.DownloadLink, "d");
  EXPECT_EQ(l.Host, "h");
  EXPECT_EQ(l.Status, "downloaded");
  // 2025-06-12T14:26:21Z is 20251 days after the epoch plus 51981 seconds: 20251 * 86400 + 51981 =
  // 1749738381.
  EXPECT_EQ(l.CreatedAt.Unix(), 1749738381);

  fake_.SetAnswer("POST", "/api/v2/downloader/add", 200, R"({"id":"L7"})");
  auto added = client.AddLink({}, "https://example.com/f");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->ID, "L7");
  // A key absent from the answer leaves its member at the default instead of failing the decode;
  // the second file below, with nothing but an id, relies on the same rule.
  EXPECT_EQ(added->Status, "");

  fake_.SetAnswer("GET", "/api/v2/files/L1", 200,
                  R"([{"id":"F1","name":"n.mkv","size":42,"parent_id":"L1"},{"id":"F2"}])");
  auto files = client.ListFiles({}, "L1");
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Size, 42);
  EXPECT_EQ((*files)[0].ParentID, "L1");
  EXPECT_EQ((*files)[1].ID, "F2");

  fake_.SetAnswer("POST", "/api/v2/stream/transcode", 200, R"({"transcodeId":"T1"})");
  auto transcode = client.CreateTranscode({}, "F1", "original");
  ASSERT_TRUE(transcode) << transcode.error().message;
  EXPECT_EQ(*transcode, "T1");
}

TEST_F(ServiceTest, AnswerShapes) {
  struct Case {
    std::string name, path, body;
    Operation run;
    bool ok;
  };
  // Success with an empty list maps to "", but a list with entries maps to "not empty", so a case
  // marked ok also proves that nothing was decoded.
  const Operation listLinks = [](Client& c) {
    auto r = c.ListLinks({});
    return r ? (r->empty() ? std::string() : "not empty") : r.error().message;
  };
  const Operation listFiles = [](Client& c) { return errorOf(c.ListFiles({}, "L1")); };
  // The same mapping for the transcode id: an answer without the key must succeed and give an
  // empty id.
  const Operation transcode = [](Client& c) {
    auto r = c.CreateTranscode({}, "F1", "original");
    return r ? (r->empty() ? std::string() : "not empty") : r.error().message;
  };
  const Operation remove = [](Client& c) { return errorOf(c.RemoveLinks({}, {"L1"})); };
  // A JSON null counts as an empty list, while an empty body is an error for calls that decode
  // their answer. RemoveLinks decodes nothing, so the last two cases succeed with bodies that
  // would fail a listing.
  const Case cases[] = {
      {"empty list", std::string(kLinks), "[]", listLinks, true},
      {"null list", std::string(kLinks), "null", listLinks, true},
      {"object for a list", std::string(kLinks), R"({"id":"L1"})", listLinks, false},
      {"empty body", std::string(kLinks), "", listLinks, false},
      {"number for a text", std::string(kLinks), R"([{"id":5}])", listLinks, false},
      {"size with a fraction", "/api/v2/files/L1", R"([{"id":"F","size":1.5}])", listFiles, false},
      {"time as a number", "/api/v2/files/L1", R"([{"id":"F","created_at":5}])", listFiles, false},
      {"no transcode id", "/api/v2/stream/transcode", R"({"other":"x"})", transcode, true},
      {"remove reads no answer", std::string(kLinks), "", remove, true},
      {"remove ignores any body", std::string(kLinks), "not json at all", remove, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer("", c.path, 200, c.body);
    Client client = clientWithAccount();
    const std::string error = c.run(client);
    if (c.ok) {
      EXPECT_EQ(error, "");
    } else {
      // Only the presence of an error is required here; the decoder's wording is left open.
      EXPECT_NE(error, "");
    }
  }
}

TEST_F(ServiceTest, ErrorStatusesGiveTheBodyAndAreNeverRetried) {
  struct Case {
    int status;
    std::string body, error;
  };
  // The expected text is the status followed by the body exactly as received, so a JSON error body
  // is not unpacked and an empty one leaves the text ending after the colon and space.
  const Case cases[] = {
      {404, "nope", "HTTP error 404: nope"},
      {401, R"({"error":"badToken"})", R"(HTTP error 401: {"error":"badToken"})"},
      {500, "", "HTTP error 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.ClearRequests();
    fake_.FailNext(std::string(kLinks), c.status, c.body);
    Client client = clientWithAccount();
    EXPECT_EQ(errorOf(client.ListLinks({})), c.error);
    // A retry would raise this count to 2.
    EXPECT_EQ(fake_.Count(kLinks), 1u);
    EXPECT_EQ(fake_.Count(kRefresh), 0u);  // not even after a 401
  }
}

TEST_F(ServiceTest, TransportFailureIsTheResult) {
  fake_.DropNext(std::string(kLinks));
  Client client = clientWithAccount();
  auto links = client.ListLinks({});
  ASSERT_FALSE(links);
  // The code is checked rather than the message, whose wording comes from the transport.
  EXPECT_EQ(links.error().code, ErrorCode::Upstream);
  EXPECT_EQ(fake_.Count(kLinks), 1u);
}

TEST_F(ServiceTest, CancellationAbandonsTheExchange) {
  // The answer is held back so that the exchange is still open when the stop is requested.
  fake_.Hold(std::string(kLinks));
  Client client = clientWithAccount();
  std::stop_source stop;
  // The client has no lock, so from here until get() only the async thread uses it; this thread
  // touches just the stop source and the fake.
  auto pending = std::async(std::launch::async, [&] { return client.ListLinks(stop.get_token()); });
  // Stopping before the request has arrived would test a call that was never sent, so the loop
  // waits for it. Its 10 s bound stays below the client's 15 s exchange limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake_.Count(kLinks) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(fake_.Count(kLinks), 1u);
  stop.request_stop();
  auto links = pending.get();
  // Released only after the result is in, so the call cannot have ended because the answer
  // arrived.
  fake_.Release();
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().message, "context canceled");
}

TEST_F(ServiceTest, RefreshRunsOnlyForAnExpiredToken) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> expiresIn;  // nullopt: never set
    bool refreshes;
  };
  // The comparison is strict: with 0 the expiry equals the clock's now and the token is still
  // used, while with -1 it lies one second back and is refreshed. A zero time lies far in the
  // past, so it counts as expired.
  const Case cases[] = {
      {"expiring exactly now", 0, false},
      {"valid for a second", 1, false},
      {"expired a second ago", -1, true},
      {"never set", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    DebridAccount account = storedAccount(c.expiresIn.value_or(0));
    // storedAccount takes seconds relative to the clock, so the zero time is put in by hand and
    // saved, keeping the row equal to the client's copy.
    if (!c.expiresIn) {
      account.ExpiresAt = timefmt::Time{};
      ASSERT_TRUE(db::Save(*db_, account));
    }
    Client client = newClient();
    client.SetAccount(account);
    ASSERT_TRUE(client.ListLinks({}));
    const auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), c.refreshes ? 2u : 1u);
    // With or without a refresh, the listing must be the last request; a refresh may only come
    // before it.
    EXPECT_EQ(requests.back().path, kLinks);
    if (c.refreshes) {
      EXPECT_EQ(requests.front().path, kRefresh);
    }
  }
}

TEST_F(ServiceTest, RefreshSendsTheGrantAndStoresTheNewTokens) {
  DebridAccount account = storedAccount(-10, "access-old", "refresh+old/1");
  Client client = newClient();
  client.SetAccount(account);
  ASSERT_TRUE(client.ListLinks({}));

  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& refresh = requests[0];
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.target, kRefresh);
  EXPECT_EQ(refresh.body,
            "client_id=client-id&client_secret=client+secret%26more&grant_type=refresh_token"
            "&refresh_token=refresh%2Bold%2F1");
  EXPECT_EQ(refresh.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(refresh.hasHeader("Authorization"));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer access-1");

  ASSERT_TRUE(client.Account().has_value());
  EXPECT_EQ(client.Account()->AccessToken, "access-1");
  EXPECT_EQ(client.Account()->RefreshToken, "refresh-1");
  EXPECT_EQ(client.Account()->ExpiresAt, clock_.WallTime().AddSeconds(3600));

  auto row = db::First<DebridAccount>(*db_, "id = ?", {db::Value(std::int64_t(account.ID))});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->AccessToken, "access-1");
  EXPECT_EQ(row->RefreshToken, "refresh-1");
  EXPECT_EQ(row->ExpiresAt, clock_.WallTime().AddSeconds(3600));
  EXPECT_EQ(row->Username, "alice");
  EXPECT_TRUE(row->IsActive);

  // The new token is valid now: the next call goes straight to the API.
  fake_.ClearRequests();
  ASSERT_TRUE(client.ListLinks({}));
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].header("Authorization"), "Bearer access-1");
}

TEST_F(ServiceTest, FailedRefreshLeavesTheAccountAndSendsNoCall) {
  struct Case {
    std::string name;
    int status;
    std::string body, error;
  };
  // An empty error means that the call must fail but its wording is not compared. The second case
  // has a good status and fails only in decoding, which is the later of the two points where a
  // refresh can break off before changing the account.
  const Case cases[] = {
      {"refused", 400, R"({"error":"invalid_grant"})",
       R"(refresh failed: {"error":"invalid_grant"})"},
      {"undecodable", 200, R"({"access_token":5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    fake_.FailNext(std::string(kRefresh), c.status, c.body);
    DebridAccount account = storedAccount(-10);
    Client client = newClient();
    client.SetAccount(account);
    auto links = client.ListLinks({});
    ASSERT_FALSE(links);
    if (!c.error.empty()) {
      EXPECT_EQ(links.error().message, c.error);
    }
    EXPECT_EQ(fake_.Count(kLinks), 0u);
    // The client's copy and the row must both keep the old tokens, so that a later call can try
    // the refresh again.
    EXPECT_EQ(client.Account()->AccessToken, "access-old");
    EXPECT_EQ(client.Account()->ExpiresAt, account.ExpiresAt);
    auto row = db::First<DebridAccount>(*db_, "id = ?", {db::Value(std::int64_t(account.ID))});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->AccessToken, "access-old");
    EXPECT_EQ(row->RefreshToken, "refresh-old");
  }
}

TEST_F(ServiceTest, RefreshNeverRecreatesADeletedAccount) {
  DebridAccount account = storedAccount(-10);
  Client client = newClient();
  client.SetAccount(account);
  // Deleted through another store while the client still holds its copy, as when an account is
  // removed during a running job.
  ASSERT_TRUE(accounts().DeleteDebridAccount(account.ID));
  // The write-back finds no row and reports success, so the refresh passes and the listing goes
  // ahead with the new token.
  ASSERT_TRUE(client.ListLinks({}));
  EXPECT_EQ(client.Account()->AccessToken, "access-1");  // kept in memory for this client
  auto rows = db::Count<DebridAccount>(*db_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0);
}

TEST(ExpiresAfter, ClampsWildLifetimes) {
  const timefmt::Time now = timefmt::Time::FromUnix(1750000000);
  EXPECT_EQ(ExpiresAfter(now, 3600).Unix(), 1750003600);
  EXPECT_EQ(ExpiresAfter(now, -5).Unix(), 1749999995);
  // Added unclamped, these limits would overflow. Clamped, they give 4912240000 and -1412240000 in
  // Unix seconds, so the result still lies on the correct side of now.
  EXPECT_TRUE(ExpiresAfter(now, std::numeric_limits<std::int64_t>::max()).After(now));
  EXPECT_TRUE(ExpiresAfter(now, std::numeric_limits<std::int64_t>::min()).Before(now));
}

}  // namespace
}  // namespace debridlink
