/*
 * Checks how the text of an answer becomes a value, a next page or an error message. The table
 * gives ReadAnswer a status and a body, then compares either the error text or the decoded value
 * and its next page. The other tests cover a success without a value, FailureText on its own and
 * the length limit of messages. The functions under test keep no state, so the tests need neither
 * a fixture nor an order.
 */
#include "debridlink/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace debridlink {
namespace {

TEST(ReadAnswer, UnwrapsEnvelopesAndNamesTheServiceCode) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" when the answer is read
    std::optional<std::int64_t> nextPage = std::nullopt;
  };
  // Each readable row carries ["a"], wrapped or not, so both forms must decode to the same list.
  // In the pagination rows, 3 pages are numbered 0 to 2: from page 0 a next of 1 is followed,
  // while from page 2 neither -1, 1 nor 3 is.
  const Case cases[] = {
      {"plain value", 200, R"(["a"])", ""},
      {"wrapped value", 200, R"({"success":true,"value":["a"]})", ""},
      {"wrapped, next page", 200,
       R"({"success":true,"value":["a"],"pagination":{"page":0,"pages":3,"next":1}})", "", 1},
      {"last page", 200,
       R"({"success":true,"value":["a"],"pagination":{"page":2,"pages":3,"next":-1}})", ""},
      {"next that goes back", 200,
       R"({"success":true,"value":["a"],"pagination":{"page":2,"pages":3,"next":1}})", ""},
      {"next past the pages", 200,
       R"({"success":true,"value":["a"],"pagination":{"page":2,"pages":3,"next":3}})", ""},
      {"known code with an error status", 401, R"({"success":false,"error":"badToken"})",
       "Jeton Debrid-Link refusé : reliez de nouveau le compte"},
      {"known code without an error status", 200, R"({"success":false,"error":"maxLink"})",
       "Nombre maximal de liens du jour atteint"},
      {"unknown code", 400, R"({"success":false,"error":"someNewCode"})", "someNewCode"},
      {"failure without a code", 503, R"({"success":false})",
       R"(HTTP error 503: {"success":false})"},
      {"error status, no envelope", 404, R"({"error":"notFound"})",
       R"(HTTP error 404: {"error":"notFound"})"},
      {"a non-boolean success is no envelope", 500, R"({"success":"no","error":"badToken"})",
       R"(HTTP error 500: {"success":"no","error":"badToken"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ReadAnswer(c.status, c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
      // A failed answer holds no value to decode.
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    std::vector<std::string> ids;
    ASSERT_TRUE(answer->DecodeInto(ids));
    EXPECT_EQ(ids, std::vector<std::string>{"a"});
    EXPECT_EQ(answer->nextPage, c.nextPage);
  }
}

// A wrapped success without "value" (a removal's answer, say) is the answer itself.
TEST(ReadAnswer, SuccessWithoutValueIsTheBody) {
  auto answer = ReadAnswer(200, R"({"success":true})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->value.has_value());
  EXPECT_EQ(answer->body, R"({"success":true})");
}

TEST(FailureText, GivesTheMessageOfAnEnvelopedCodeOrTheBody) {
  EXPECT_EQ(FailureText(R"({"success":false,"error":"notDebrid"})"),
            "Ce lien ne peut pas être débridé");
  // Without a boolean "success" this is no envelope, so the whole text comes back rather than the
  // code alone.
  EXPECT_EQ(FailureText(R"({"error":"invalid_grant"})"), R"({"error":"invalid_grant"})");
  EXPECT_EQ(FailureText("not json"), "not json");
}

}  // namespace
}  // namespace debridlink

namespace debridlink {
namespace {

// The service's texts become messages that are shown, logged and stored with a job: a
// megabyte-long answer or code is cut to kMaxMessageChars characters, on a character.
TEST(ServiceMessages, AreBoundedOnACharacter) {
  const std::string huge(1u << 20, 'e');
  // The é takes two bytes in UTF-8, so a limit counted in bytes would cut one x too early.
  const std::string hugeAccents = "é" + std::string(3000, 'x');
  const auto expectBounded = [](const std::string& message, const std::string& prefix) {
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(message.starts_with(prefix)) << message.substr(0, 80);
    EXPECT_TRUE(message.ends_with("…"));
    // size() counts bytes while the limit counts characters; the factor 2 leaves room for the
    // three bytes of the ellipsis.
    EXPECT_LE(message.size(), prefix.size() + kMaxMessageChars * 2);
  };
  const auto plain = ReadAnswer(500, huge);
  ASSERT_FALSE(plain);
  expectBounded(plain.error().message, "HTTP error 500: eee");
  // The code is not in the table, so it becomes the message itself and must be cut like a body.
  const auto coded = ReadAnswer(400, R"({"success":false,"error":")" + huge + "\"}");
  ASSERT_FALSE(coded);
  expectBounded(coded.error().message, "eee");
  expectBounded(FailureText(huge), "eee");
  const std::string accents = FailureText(hugeAccents);
  // The ellipsis counts towards the limit: 1 + 998 + 1 = 1000 characters.
  EXPECT_EQ(accents, "é" + std::string(kMaxMessageChars - 2, 'x') + "…");
}

}  // namespace
}  // namespace debridlink
