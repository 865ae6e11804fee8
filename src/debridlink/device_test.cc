/*
 * Exercises the device sign-in of Client: asking for a code with credentials, then polling the
 * token endpoint until it yields tokens, an error or a stop. A test prepares the answers on fake_
 * first, calls the client, then checks the result together with the requests fake_ recorded. In
 * the poll tables clock_ records the waits, so the timing is compared as plain numbers. The last
 * test builds its client through NewClient and relies on a real wait.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "debridlink/client.h"
#include "tests/support/debridlink_fixture.h"

namespace debridlink {
namespace {

using testing::ServiceTest;

constexpr std::string_view kDeviceCode = "/api/oauth/device/code";
constexpr std::string_view kToken = "/api/oauth/token";
const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kSlowDown = R"({"error":"slow_down"})";
const std::string kTokens = R"({"access_token":"A","refresh_token":"R","expires_in":60})";

// A final line feed adds no empty line: "a\nb\n" gives a and b, since start then equals the size.
// Without one, end is npos and substr clamps the count to the rest of the text; the break is
// needed because npos + 1 wraps to 0 and would start over.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST_F(ServiceTest, DeviceCodeRequestSendsTheCredentialsForm) {
  Client client = newClient();
  ::testing::internal::CaptureStderr();
  // The password needs escaping in a form: @ becomes %40, the space + and & %26. An unescaped &
  // would end the field after "p@ss w".
  auto code = client.RequestDeviceCodeWithCredentials({}, "alice b", "p@ss w&d");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->DeviceCode, "device-1");
  EXPECT_EQ(code->UserCode, "USER-1");
  EXPECT_EQ(code->VerificationURL, fake_.SiteURL() + "/device");
  EXPECT_EQ(code->ExpiresIn, 900);
  EXPECT_EQ(code->Interval, 1);

  const auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kDeviceCode);
  EXPECT_EQ(requests[0].body,
            "client_id=client-id&grant_type=password&password=p%40ss+w%26d"
            "&scope=get.post.downloader+get.post.seedbox+get.account&username=alice+b");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));

  const std::vector<std::string> expected = {
      "[DEBUG] Envoi device_code avec :",
      "client_id: client-id",
      "username: alice b",
      "password (len): 8",
      "scope: get.post.downloader get.post.seedbox get.account",
      "URL: " + fake_.SiteURL() + "/api/oauth/device/code",
  };
  const auto logged = lines(log);
  // Must stop the test on a mismatch, because the loop indexes logged by the size of expected.
  ASSERT_EQ(logged.size(), expected.size()) << log;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each line carries the "YYYY/MM/DD HH:MM:SS " prefix of the standard log.
    ASSERT_GE(logged[i].size(), 20u);
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all; substr
    // throws when the line is shorter, hence the check before it.
    EXPECT_EQ(logged[i].substr(20), expected[i]);
  }
  EXPECT_EQ(log.find("p@ss"), std::string::npos);
}

// The page links the verification address for the person to open: whatever the service (or
// something answering in its place) sends, only a web address may become that link.
TEST_F(ServiceTest, DeviceCodeNamingAVerificationAddressOutsideTheWebIsRefused) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The scheme is matched whatever its case, and an empty address passes too. A leading space or a
  // missing scheme is enough for a refusal.
  const Case cases[] = {
      {"https://debrid-link.com/device", true},
      {"HTTP://127.0.0.1:8080/device?x=1", true},
      {"", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(document.cookie)", false},
      {" javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"//elsewhere.example/device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fake_.SetAnswer("POST", std::string(kDeviceCode), 200,
                    nlohmann::json{{"device_code", "D"},
                                   {"user_code", "U"},
                                   {"verification_url", c.url},
                                   {"expires_in", 600},
                                   {"interval", 5}}
                        .dump());
    Client client = newClient();
    ::testing::internal::CaptureStderr();
    auto code = client.RequestDeviceCodeWithCredentials({}, "alice", "secret");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(bool(code), c.accepted) << (code ? code->VerificationURL : code.error().message);
    if (code) {
      EXPECT_EQ(code->VerificationURL, c.url);
    } else {
      EXPECT_EQ(code.error().code, ErrorCode::Upstream);
      EXPECT_EQ(code.error().message,
                "device code request failed: the verification address is not an http(s) address");
    }
  }
}

TEST_F(ServiceTest, DeviceCodeLogShowsControlCharactersEscaped) {
  Client client = newClient();
  ::testing::internal::CaptureStderr();
  (void)client.RequestDeviceCodeWithCredentials({}, "eve\n2025/01/01 00:00:00 forged", "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // In the C++ literal, \\n is a backslash and an n: the name must stay on one log line. A raw
  // line feed would begin a second line that reads like an entry of its own.
  EXPECT_NE(log.find("username: eve\\n2025/01/01 00:00:00 forged\n"), std::string::npos) << log;
  EXPECT_NE(log.find("password (len): 0\n"), std::string::npos);
}

TEST_F(ServiceTest, DeviceCodeFailures) {
  struct Case {
    std::string name;
    int status;
    std::string body, error;
  };
  // The last row has status 200 but an interval written as a string, which does not decode. Its
  // empty error means that only the failure is checked, not the text.
  const Case cases[] = {
      {"refused", 401, R"({"error":"invalid_client"})",
       R"(device code request failed: {"error":"invalid_client"})"},
      {"server error", 503, "down", "device code request failed: down"},
      {"undecodable", 200, R"({"interval":"5"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.FailNext(std::string(kDeviceCode), c.status, c.body);
    Client client = newClient();
    ::testing::internal::CaptureStderr();
    auto code = client.RequestDeviceCodeWithCredentials({}, "alice", "secret");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(code);
    if (!c.error.empty()) {
      EXPECT_EQ(code.error().message, c.error);
    }
  }
}

struct PollCase {
  std::string name;
  std::vector<std::pair<int, std::string>> answers;  // the service's answers, in order
  std::int64_t interval = 2;
  // 0 : no expiry, the poll goes on as long as the answers are pending.
  std::int64_t expiresIn = 0;
  // "*" : the poll fails, with a text that is not compared.
  std::string error;                // "" : the poll yields kTokens
  std::vector<std::int64_t> waits;  // the waits before each request, in seconds
};

TEST_F(ServiceTest, PollCycles) {
  // The poll waits before each request, the first included. slow_down raises the interval for
  // good: 2 becomes 7 and stays 7 after a mere pending. With an interval of 2 and an expiry of 5,
  // requests leave at 2 and 4 seconds; the third wait ends at 6, past the expiry, so nothing more
  // is sent. With an expiry of 4, the request at second 4 still goes out.
  const PollCase cases[] = {
      {"pending twice, then tokens",
       {{400, kPending}, {400, kPending}, {200, kTokens}},
       2,
       0,
       "",
       {2, 2, 2}},
      {"pending anywhere in the body",
       {{428, "x authorization_pending y"}, {200, kTokens}},
       3,
       0,
       "",
       {3, 3}},
      {"no interval waits five seconds", {{400, kPending}, {200, kTokens}}, 0, 0, "", {5, 5}},
      {"negative interval waits five seconds", {{200, kTokens}}, -3, 0, "", {5}},
      {"slow_down adds five seconds",
       {{400, kSlowDown}, {400, kPending}, {200, kTokens}},
       2,
       0,
       "",
       {2, 7, 7}},
      {"refusal ends the poll",
       {{400, R"({"error":"access_denied"})"}},
       1,
       0,
       R"(device auth failed: {"error":"access_denied"})",
       {1}},
      {"201 is no success", {{201, kTokens}}, 1, 0, "device auth failed: " + kTokens, {1}},
      {"202 pending goes on", {{202, kPending}, {200, kTokens}}, 1, 0, "", {1, 1}},
      {"pending is case-sensitive",
       {{400, "AUTHORIZATION_PENDING"}},
       1,
       0,
       "device auth failed: AUTHORIZATION_PENDING",
       {1}},
      {"undecodable tokens", {{200, R"({"expires_in":1.5})"}}, 1, 0, "*", {1}},
      {"gives up once the code expired",
       {{400, kPending}, {400, kPending}, {400, kPending}},
       2,
       5,
       "device auth failed: device code expired",
       {2, 2, 2}},
      {"sends until the last second of the code",
       {{400, kPending}, {200, kTokens}},
       2,
       4,
       "",
       {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    // The expiry case leaves its third answer unused; without this the next case would receive it
    // first.
    fake_.ClearAnswers();
    for (const auto& [status, body] : c.answers) fake_.FailNext(std::string(kToken), status, body);
    clock_.ClearWaits();
    Client client = newClient();
    auto token = client.PollDeviceToken({}, "device-7", c.interval, c.expiresIn);
    EXPECT_EQ(clock_.WaitSeconds(), c.waits);
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().message;
      EXPECT_EQ(token->AccessToken, "A");
      EXPECT_EQ(token->RefreshToken, "R");
      EXPECT_EQ(token->ExpiresIn, 60);
    } else {
      ASSERT_FALSE(token);
      if (c.error != "*") {
        EXPECT_EQ(token.error().message, c.error);
      }
    }
    // The expired poll gives up after its last wait without a request, so of 3 answers only 2 are
    // fetched.
    const std::size_t sent = c.error == "device auth failed: device code expired"
                                 ? c.answers.size() - 1
                                 : c.answers.size();
    EXPECT_EQ(fake_.Count(kToken), sent);
  }
}

TEST_F(ServiceTest, PollSendsTheSameFormEachTime) {
  fake_.FailNext(std::string(kToken), 400, kPending);
  fake_.FailNext(std::string(kToken), 200, kTokens);
  Client client = newClient();
  ASSERT_TRUE(client.PollDeviceToken({}, "dev code/1", 1));
  const auto requests = fake_.Requests(kToken);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body,
              "client_id=client-id&code=dev+code%2F1"
              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.hasHeader("Authorization"));
  }
}

TEST_F(ServiceTest, PollAgainstTheServiceUntilConfirmed) {
  Client client = newClient();
  ::testing::internal::CaptureStderr();
  auto code = client.RequestDeviceCodeWithCredentials({}, "alice", "secret");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(code);
  fake_.SetSlowDown(1);
  // The manual clock confirms the code at the service during the third wait.
  clock_.OnWait([&] {
    // The callback runs before its own wait is recorded, so a size of 2 means the third wait. The
    // first request gets slow_down (1 + 5 = 6), the second pending, the third the tokens: hence
    // waits of 1, 6 and 6.
    if (clock_.WaitSeconds().size() == 2) fake_.Confirm();
  });
  auto token = client.PollDeviceToken({}, code->DeviceCode, code->Interval, code->ExpiresIn);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->AccessToken, "access-2");
  EXPECT_EQ(token->RefreshToken, "refresh-2");
  EXPECT_EQ(token->ExpiresIn, 3600);
  EXPECT_EQ(clock_.WaitSeconds(), (std::vector<std::int64_t>{1, 6, 6}));
}

TEST_F(ServiceTest, PollEndsAtTheFirstTransportFailure) {
  fake_.FailNext(std::string(kToken), 400, kPending);
  fake_.DropNext(std::string(kToken));
  fake_.FailNext(std::string(kToken), 200, kTokens);  // never reached
  Client client = newClient();
  auto token = client.PollDeviceToken({}, "device-7", 1);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, ErrorCode::Upstream);
  // The dropped request counts too: one pending, one dropped, and no retry.
  EXPECT_EQ(fake_.Count(kToken), 2u);
}

// The real wait: a stop request ends it at once, however long the interval.
TEST_F(ServiceTest, PollWaitIsInterruptedByTheStopToken) {
  Client client = NewClient(*db_, settings_);
  std::stop_source stop;
  // A placeholder whose message differs from the expected one, so a poll that never stored its
  // result fails the check below.
  Result<TokenResponse> token = Fail(ErrorCode::Internal, "not run");
  // The lambda uses token, client and stop by reference; join() must come before token is read and
  // before these locals go away.
  std::thread poller([&] { token = client.PollDeviceToken(stop.get_token(), "device-7", 3600); });
  // May arrive before the wait begins or during it; either way no request may be sent. An ignored
  // stop would hold join() for the full 3600 seconds.
  stop.request_stop();
  poller.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "context canceled");
  EXPECT_EQ(fake_.Count(kToken), 0u);
}

}  // namespace
}  // namespace debridlink
