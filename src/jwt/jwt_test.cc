/*
 * Exercises token creation, validation and the Verifier, along with the encoding steps beneath
 * them. Tests build their tokens from separate header, claims, algorithm and key arguments, so
 * that one part can disagree with the others while the rest stays correct. The tables then pin the
 * exact error text, which also fixes which check answers first when several would fail. The
 * Verifier tests hold its answers against Validate's or a fixed expectation, repeating calls so
 * that both the first full check and the kept path are reached. Time is passed in as a constant,
 * so no result of Validate or Check depends on the clock.
 */
#include "jwt/jwt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jwt/jwt_internal.h"

namespace {

using jwt::internal::Base64URLDecode;
using jwt::internal::Base64URLEncode;

// CraftedTokens also searches every error text for this value, so it must stay a string that no
// expected message contains.
constexpr std::string_view kKey = "s3cr3t-key";
// Two literals below are worked out from this value and must move with it: 1750086400 in
// LayoutAndClaims (kNow + 86400) and 1750000060.9 in the Verifier's claims table (kNow + 60.9).
constexpr std::int64_t kNow = 1'750'000'000;

// A token with the given header and claims texts, signed with `alg` under `key`.
std::string craft(std::string_view header, std::string_view claims, std::string_view alg = "HS256",
                  std::string_view key = kKey) {
  // The signature covers the encoded text with its dot, not the JSON itself.
  const std::string input = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  // `alg` only picks the hash here; the header keeps whatever text it was given. That is how a
  // token can say HS512 or none and still carry an HS256 signature.
  const auto mac = jwt::internal::HMACDigest(alg, key, input);
  // If the digest fails, a placeholder fills the third segment, so the token keeps three segments
  // instead of failing on their number.
  return input + "." + Base64URLEncode(mac.value_or("unsigned"));
}

// `text` (base64url of a length leaving unused low bits in its last character) with the lowest
// of those bits set: the same bytes to a lenient decoder, another text.
std::string withUnusedBitSet(std::string text) {
  // The characters stand in the order of their 6-bit values, so an index in this string is the
  // value that the character encodes.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // With a length divisible by 4 the last character carries six real bits, and changing it would
  // change the bytes. ADD_FAILURE is used because the ASSERT macros return without a value and so
  // do not compile in a function returning a string.
  if (text.size() % 4 == 0) ADD_FAILURE() << text << " has no unused bits";
  // An encoder's text has its unused bits at zero, so setting the lowest one gives a different
  // character: "Zg" ends in 'g', value 32, and becomes "Zh", value 33.
  text.back() = kAlphabet[kAlphabet.find(text.back()) | 1];
  return text;
}

// `input` ("<header>.<claims>" as sent) with its HS256 signature under kKey.
std::string signedAsSent(const std::string& input) {
  // The text is signed after it was altered, so the signature matches and only the strict decoding
  // of a segment can refuse the token.
  const auto mac = jwt::internal::HMACDigest("HS256", kKey, input);
  return input + "." + Base64URLEncode(mac.value_or("unsigned"));
}

std::string hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast is needed because plain char may be signed: a byte such as 0xb0 would shift to a
    // negative value and index outside kDigits. As unsigned it gives 11 and 0, written "b0".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0f];
  }
  return out;
}

// Published HMAC vectors (RFC 4231 cases 1 and 6, and the empty key and message), computed one
// after the other on one thread so that each changes the key or the hash of the one before.
TEST(HMACDigest, KnownVectorsWhateverTheKeyBefore) {
  struct Case {
    std::string_view alg;
    std::string key, input, mac;
  };
  // The parentheses matter: with braces this would be a string of two characters, not twenty.
  const std::string shortKey(20, '\x0b');
  // 131 bytes exceed the block of SHA-256 (64 bytes), so HMAC must hash the key down before using
  // it.
  const std::string longKey(131, '\xaa');
  const std::string longInput = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The first three rows change only the hash, the next ones the key. The empty key comes right
  // after the longest one, where remains of an earlier key would show, and the last row repeats
  // the first to prove that the calls between left no trace.
  const Case cases[] = {
      {"HS256", shortKey, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HS384", shortKey, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2f"
       "a9cb6"},
      {"HS512", shortKey, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4be9d914eeb61f1702e696c203a126854"},
      {"HS256", longKey, longInput,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HS256", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"HS256", shortKey, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alg) + " key of " + std::to_string(c.key.size()) + " bytes");
    const auto mac = jwt::internal::HMACDigest(c.alg, c.key, c.input);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex(*mac), c.mac);
  }
  // An unknown name must give nothing at all rather than fall back to some default hash.
  EXPECT_FALSE(jwt::internal::HMACDigest("HS1", shortKey, "Hi There").has_value());
}

// `alg` is pasted in without escaping, so it must be plain text. For HS256 the result is byte for
// byte the header that CreateToken writes.
std::string hs(std::string_view alg) {
  return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
}

// `member` is raw JSON without outer braces and may hold several members, such as iat and nbf
// together. When it is empty the comma is left out too, since `{"username":"alice",}` would not
// parse.
std::string claimsWith(std::string_view member) {
  return R"({"username":"alice")" + std::string(member.empty() ? "" : ",") + std::string(member) +
         "}";
}

TEST(JWTCreateToken, LayoutAndClaims) {
  auto token = jwt::CreateToken("alice", "0123abcd", kKey, kNow);
  ASSERT_TRUE(token) << token.error().message;
  // The first and last dots enclose the claims segment, whose length is therefore b - a - 1.
  const std::size_t a = token->find('.');
  const std::size_t b = token->rfind('.');
  // The exact text matters, member order and lack of spaces included, because the signature is
  // made over its encoding. The expiry is 1750000000 + 86400.
  const std::string claimsText = R"({"exp":1750086400,"sid":"0123abcd","username":"alice"})";
  EXPECT_EQ(Base64URLDecode(token->substr(0, a)),
            std::optional<std::string>(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(Base64URLDecode(token->substr(a + 1, b - a - 1)),
            std::optional<std::string>(claimsText));
  EXPECT_EQ(token->find('='), std::string::npos);
  // Comparing the whole token also pins the signature: it must be HMAC-SHA256 under kKey over
  // exactly these two segments.
  EXPECT_EQ(*token, craft(R"({"alg":"HS256","typ":"JWT"})", claimsText));

  auto claims = jwt::Validate(*token, kKey, kNow);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ((*claims)["username"], "alice");
  EXPECT_EQ((*claims)["sid"], "0123abcd");
  EXPECT_EQ((*claims)["exp"], kNow + 86400);
}

TEST(JWTCreateToken, UserNamesRoundTrip) {
  // The names cover the empty string, characters that JSON or Go's encoder escapes, and U+2028.
  // The last one gives its length, 3 + 1 + 4 = 8, because building a string from a plain literal
  // would stop at the NUL.
  const std::string names[] = {"", "<b>&\"quoted\"\\", "tab\there\n", "héllo\xE2\x80\xA8",
                               std::string("nul\0byte", 8)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto token = jwt::CreateToken(name, "sid", kKey, kNow);
    ASSERT_TRUE(token);
    auto claims = jwt::Validate(*token, kKey, kNow);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ((*claims)["username"].get<std::string>(), name);
  }
}

TEST(JWTQuoteJSON, WritesStringsAsGoDoes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"plain", R"("plain")"},
                        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
                        {"\"\\/", R"("\"\\/")"},
                        {"\n\r\t\x01", R"("\n\r\t\u0001")"},
                        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
                        {"bad\xFF"
                         "end\xC3",
                         R"("bad\ufffdend\ufffd")"},
                        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate
                        {"é✓😀", "\"é✓😀\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(jwt::internal::QuoteJSON(c.in), c.out);
  }
}

TEST(JWTBase64URL, EncodesAndDecodesWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The row "\xfb\xff" reaches the two characters in which base64url differs from plain base64:
  // its 16 bits split into 111110, 111111 and 1111 padded with 00, which are 62 '-', 63 '_' and 60
  // '8'.
  const Case cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                        {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    EXPECT_EQ(Base64URLDecode(c.text), std::optional<std::string>(c.bytes));
  }
  // Only the canonical text of some bytes decodes: no padding, nothing outside the alphabet, no
  // length of 1 mod 4, and the unused low bits of the last character zero ("Zh" would be "f",
  // "Zm9" "fo", "-_-" "\xfb\xff").
  for (const std::string_view bad :
       {"Zg==", "Zm8=", "Zg=",  "=",      "Z",          "Zm9vY",      "Zm+v",
        "Zm/v", "Zm 9", "Zm.v", "Zm9v\n", "Zm\0v",      "Zh",         "Zp",
        "Z_",   "Zm9",  "Zm-",  "-_-",    "Zm9vYmFyZh", "Zm9vYmFyZm9"}) {
    // Three characters hold 18 bits for two bytes, so the last one needs two low bits clear: '8'
    // is 60 (111100) and passes, '9' is 61 and '-' is 62, and both are refused. Two characters
    // hold 12 bits for one byte, so four bits must be clear: 'g' is 32 and passes, 'h' is 33 and
    // 'p' is 41.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64URLDecode(bad));
  }
}

// An outside reference: the HS256 example token of jwt.io.
TEST(JWTValidate, KnownHS256Token) {
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  auto claims = jwt::Validate(token, "your-256-bit-secret", kNow);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ((*claims)["name"], "John Doe");
  // The key counts as bytes: changing only the case of its last letter must break the signature.
  EXPECT_FALSE(jwt::Validate(token, "your-256-bit-secreT", kNow));
}

TEST(JWTValidate, CraftedTokens) {
  const std::string future = std::to_string(kNow + 60);
  // One second is the smallest step that expires a token, since an exp equal to `now` is still
  // valid.
  const std::string past = std::to_string(kNow - 1);
  const std::string exp = R"("exp":)" + future;
  // The exp rows show that truncation comes before the test for zero: -0.9 becomes 0 and counts as
  // no expiry, while -1e300 saturates to a large negative number and counts as expired.
  struct Case {
    std::string name, token, error;  // error "" means valid
  };
  // Several malformed rows are cut from this token. Its signature has 43 characters: dropping
  // three leaves 40, which decode to 30 whole bytes, so that row passes the decoder and must fail
  // in the comparison. Cutting just after the last dot leaves an empty third segment, which still
  // counts as a segment.
  const std::string good = craft(hs("HS256"), claimsWith(exp));
  const std::string goodSig = good.substr(good.rfind('.') + 1);
  const Case cases[] = {
      {"HS256", good, ""},
      {"HS384", craft(hs("HS384"), claimsWith(exp), "HS384"), ""},
      {"HS512", craft(hs("HS512"), claimsWith(exp), "HS512"), ""},
      {"exp is now", craft(hs("HS256"), claimsWith(R"("exp":)" + std::to_string(kNow))), ""},
      {"exp 0 means none", craft(hs("HS256"), claimsWith(R"("exp":0)")), ""},
      {"exp 0.5 truncates to 0", craft(hs("HS256"), claimsWith(R"("exp":0.5)")), ""},
      {"exp -0.9 truncates to 0", craft(hs("HS256"), claimsWith(R"("exp":-0.9)")), ""},
      {"no exp", craft(hs("HS256"), claimsWith("")), ""},
      {"huge exp", craft(hs("HS256"), claimsWith(R"("exp":1e300)")), ""},
      {"exp as float", craft(hs("HS256"), claimsWith(R"("exp":)" + future + ".75")), ""},
      {"empty username", craft(hs("HS256"), R"({"exp":)" + future + R"(,"username":""})"), ""},
      {"iat and nbf now",
       craft(hs("HS256"),
             claimsWith(R"("iat":)" + std::to_string(kNow) + R"(,"nbf":)" + std::to_string(kNow))),
       ""},
      {"other claims ignored", craft(hs("HS256"), claimsWith(R"("aud":5,"iss":[],"sub":null)")),
       ""},
      {"header without typ", craft(R"({"alg":"HS256"})", claimsWith(exp)), ""},

      {"expired", craft(hs("HS256"), claimsWith(R"("exp":)" + past)),
       "token has invalid claims: token is expired"},
      {"huge negative exp", craft(hs("HS256"), claimsWith(R"("exp":-1e300)")),
       "token has invalid claims: token is expired"},
      {"exp as string", craft(hs("HS256"), claimsWith(R"("exp":"123")")),
       "token has invalid claims: exp is invalid"},
      {"exp as bool", craft(hs("HS256"), claimsWith(R"("exp":true)")),
       "token has invalid claims: exp is invalid"},
      {"exp null", craft(hs("HS256"), claimsWith(R"("exp":null)")),
       "token has invalid claims: exp is invalid"},
      {"iat in the future", craft(hs("HS256"), claimsWith(R"("iat":)" + future)),
       "token has invalid claims: token used before issued"},
      {"nbf in the future", craft(hs("HS256"), claimsWith(R"("nbf":)" + future)),
       "token has invalid claims: token is not valid yet"},
      {"nbf as object", craft(hs("HS256"), claimsWith(R"("nbf":{})")),
       "token has invalid claims: nbf is invalid"},

      {"alg none", craft(hs("none"), claimsWith(exp)),
       "token is unverifiable: error while executing keyfunc: méthode de signature inattendue : "
       "none"},
      {"alg RS256", craft(hs("RS256"), claimsWith(exp)),
       "token is unverifiable: error while executing keyfunc: méthode de signature inattendue : "
       "RS256"},
      {"alg EdDSA", craft(hs("EdDSA"), claimsWith(exp)),
       "token is unverifiable: error while executing keyfunc: méthode de signature inattendue : "
       "EdDSA"},
      {"alg unknown", craft(hs("HS1024"), claimsWith(exp)),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg lower case", craft(hs("hs256"), claimsWith(exp)),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg missing", craft(R"({"typ":"JWT"})", claimsWith(exp)),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg a number", craft(R"({"alg":256})", claimsWith(exp)),
       "token is unverifiable: signing method (alg) is unspecified"},

      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"two segments", good.substr(0, good.rfind('.')),
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + "." + goodSig,
       "token is malformed: token contains an invalid number of segments"},
      {"three empty segments", "..", "token is malformed: could not JSON decode header"},
      {"header padded", Base64URLEncode(hs("HS256")) + "==." + good.substr(good.find('.') + 1),
       "token is malformed: could not base64 decode header"},
      {"header bad char", "ey*J." + good.substr(good.find('.') + 1),
       "token is malformed: could not base64 decode header"},
      {"header an array", craft(R"(["HS256"])", claimsWith(exp)),
       "token is malformed: could not JSON decode header"},
      {"claims not JSON", craft(hs("HS256"), "{username"),
       "token is malformed: could not JSON decode claim"},
      {"claims null", craft(hs("HS256"), "null"),
       "token is malformed: could not JSON decode claim"},
      {"claims trailing data", craft(hs("HS256"), claimsWith(exp) + "x"),
       "token is malformed: could not JSON decode claim"},
      {"signature padded", good + "=", "token is malformed: could not base64 decode signature"},
      // HS256's 32 bytes take 43 characters: the last one has two unused bits. Set, they give
      // the same bytes to a lenient decoder, so the signature would still match.
      {"signature's last unused bit set", withUnusedBitSet(good),
       "token is malformed: could not base64 decode signature"},
      {"claims' last unused bit set, signed as sent",
       signedAsSent(Base64URLEncode(hs("HS256")) + "." +
                    withUnusedBitSet(Base64URLEncode(claimsWith(exp)))),
       "token is malformed: could not base64 decode claim"},
      {"header's last unused bit set, signed as sent",
       signedAsSent(withUnusedBitSet(Base64URLEncode(R"({"alg": "HS256"})")) + "." +
                    Base64URLEncode(claimsWith(exp))),
       "token is malformed: could not base64 decode header"},
      {"wrong key", craft(hs("HS256"), claimsWith(exp), "HS256", "other-key"),
       "token signature is invalid: signature is invalid"},
      {"HS512 header, HS256 signature", craft(hs("HS512"), claimsWith(exp), "HS256"),
       "token signature is invalid: signature is invalid"},
      {"signature cut to 30 whole bytes", good.substr(0, good.size() - 3),
       "token signature is invalid: signature is invalid"},
      {"no signature", good.substr(0, good.rfind('.') + 1),
       "token signature is invalid: signature is invalid"},
      // The signature is checked before the claims: a forged expired token says "signature".
      {"expired and forged", craft(hs("HS256"), claimsWith(R"("exp":)" + past), "HS256", "x"),
       "token signature is invalid: signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = jwt::Validate(c.token, kKey, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(claims) << claims.error().message;
      EXPECT_TRUE(claims->is_object());
    } else {
      ASSERT_FALSE(claims);
      EXPECT_EQ(claims.error().message, c.error);
      // Malformed, unverifiable, forged and expired tokens all share one code; only the text tells
      // them apart.
      EXPECT_EQ(claims.error().code, ErrorCode::Unauthorized);
      EXPECT_EQ(claims.error().message.find(kKey), std::string::npos);
    }
  }
}

TEST(JWTValidate, ClaimsKeepTheirJSONTypes) {
  auto claims =
      jwt::Validate(craft(hs("HS256"), R"({"exp":0.5,"username":"bob","n":[1]})"), kKey, kNow);
  ASSERT_TRUE(claims) << claims.error().message;
  // Validate truncates for its own time check but leaves exp a JSON number, so a caller that wants
  // whole seconds applies TruncateSeconds itself, as the next check does.
  EXPECT_TRUE((*claims)["exp"].is_number());
  EXPECT_EQ(jwt::TruncateSeconds((*claims)["exp"].get<double>()), 0);
  EXPECT_EQ((*claims)["username"], "bob");
}

// A token kept as valid opens nothing else: each variant is checked with the good token kept
// just before it, and answers what Validate answers.
TEST(JWTVerifier, AKeptTokenOpensNothingElse) {
  // Braces are needed: with parentheses this line would declare a function taking a std::string
  // parameter named kKey.
  const jwt::Verifier verifier{std::string(kKey)};
  const std::string claims =
      R"({"exp":)" + std::to_string(kNow + 60) + R"(,"sid":"s1","username":"alice"})";
  const std::string good = craft(hs("HS256"), claims);
  const std::size_t dot = good.find('.');
  const std::size_t sigDot = good.rfind('.');
  const auto flipped = [&good](std::size_t at) {
    std::string t = good;
    // The replacement always differs from what was there, so the variant is never the good token.
    // The signature case changes the next to last character because all six of its bits belong to
    // the signature; the last one has unused bits, and a change there could fail in decoding
    // instead.
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // "admin" is as long as "alice", so the token made from these claims has the same length and the
  // same signature text as the kept one. Only a comparison of all the bytes tells them apart.
  const std::string otherClaims =
      R"({"exp":)" + std::to_string(kNow + 60) + R"(,"sid":"s1","username":"admin"})";
  struct Case {
    // Unlike in CraftedTokens, an empty text here does not mean valid: the token must still be
    // refused, but the message is only held against Validate's.
    std::string name, token, error;
  };
  const Case cases[] = {
      {"the signature's next to last character changed", flipped(good.size() - 2),
       "token signature is invalid: signature is invalid"},
      // The same signature bytes to a lenient decoder.
      {"the signature's last character's unused bit set", withUnusedBitSet(good),
       "token is malformed: could not base64 decode signature"},
      {"a signature character changed", flipped(sigDot + 5),
       "token signature is invalid: signature is invalid"},
      {"a claims character changed", flipped(dot + 10), ""},  // Validate's own answer, below
      {"a header character changed", flipped(3), ""},
      {"other claims under the kept signature",
       Base64URLEncode(hs("HS256")) + "." + Base64URLEncode(otherClaims) + good.substr(sigDot),
       "token signature is invalid: signature is invalid"},
      {"the same claims under another key", craft(hs("HS256"), claims, "HS256", "other-key"),
       "token signature is invalid: signature is invalid"},
      {"the kept token and one byte more", good + "A",
       "token signature is invalid: signature is invalid"},
      // Cut inside a byte: malformed or wrong, as the cut signature's bits fall.
      {"the kept token but its last byte", good.substr(0, good.size() - 1), ""},
      {"the kept token but its last three bytes", good.substr(0, good.size() - 3),
       "token signature is invalid: signature is invalid"},
      {"alg none with the kept claims", Base64URLEncode(hs("none")) + good.substr(dot),
       "token is unverifiable: error while executing keyfunc: méthode de signature inattendue : "
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A variant equal to the good token would prove nothing, so the table itself is checked first.
    ASSERT_NE(c.token, good);
    const auto validated = jwt::Validate(c.token, kKey, kNow);
    ASSERT_FALSE(validated);
    for (int time = 0; time < 2; ++time) {  // a refusal is not kept either
      // This must come before the variant in each turn, so that the good token is kept when the
      // variant arrives. In the second turn it also shows that the refusal just before did not
      // spoil the good token.
      ASSERT_TRUE(verifier.Check(good, kNow)) << "the good token, kept";
      const auto checked = verifier.Check(c.token, kNow);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, validated.error().message);
      if (!c.error.empty()) {
        EXPECT_EQ(checked.error().message, c.error);
      }
      EXPECT_EQ(checked.error().code, ErrorCode::Unauthorized);
    }
  }
  const auto again = verifier.Check(good, kNow);
  ASSERT_TRUE(again) << again.error().message;
  // The fields are optionals compared with plain values, so a missing claim fails the check
  // instead of being read while empty.
  EXPECT_EQ(again->username, "alice");
  EXPECT_EQ(again->sid, "s1");
  EXPECT_EQ(again->exp, kNow + 60);
}

// A kept token's time claims are checked again at every call, at the time of that call.
TEST(JWTVerifier, AKeptTokenIsRefusedOnceItsTimeIsOver) {
  const jwt::Verifier verifier{std::string(kKey)};
  // nbf lies ten seconds before iat, so that setting the clock back to kNow - 1 violates iat alone
  // and the expected message is certain.
  const std::string token = craft(
      hs("HS256"), R"({"exp":)" + std::to_string(kNow + 60) + R"(,"iat":)" + std::to_string(kNow) +
                       R"(,"nbf":)" + std::to_string(kNow - 10) + R"(,"sid":"s","username":"u"})");
  struct Case {
    std::string name;
    std::int64_t at;
    std::string error;  // "" means valid
  };
  const Case cases[] = {
      {"now", kNow, ""},
      {"the last second", kNow + 60, ""},
      {"a second after its expiry", kNow + 61, "token has invalid claims: token is expired"},
      {"long after", kNow + 86400LL * 365, "token has invalid claims: token is expired"},
      {"the clock set back before its issue", kNow - 1,
       "token has invalid claims: token used before issued"},
      {"back in its valid time", kNow + 30, ""},
  };
  // This first call lets the Verifier keep the token, so the cases below meet a kept one rather
  // than a new one.
  ASSERT_TRUE(verifier.Check(token, kNow));
  // The order of the cases matters: the last one returns to a valid time after refusals for expiry
  // and for issue time, so a refusal must not condemn the token for good.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = verifier.Check(token, c.at);
    const auto validated = jwt::Validate(token, kKey, c.at);
    EXPECT_EQ(bool(checked), c.error.empty());
    EXPECT_EQ(bool(validated), c.error.empty());
    if (!c.error.empty() && !checked) {
      EXPECT_EQ(checked.error().message, c.error);
      EXPECT_EQ(validated.error().message, c.error);
    }
  }
  // nbf alone in the future: a token kept while valid is refused once the clock is set back.
  const std::string later =
      craft(hs("HS256"), R"({"nbf":)" + std::to_string(kNow) + R"(,"sid":"s","username":"u"})");
  ASSERT_TRUE(verifier.Check(later, kNow));
  const auto early = verifier.Check(later, kNow - 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "token has invalid claims: token is not valid yet");
}

// Verifiers under other keys share this thread's places, never each other's tokens; many tokens
// on one thread displace each other and are each still answered as Validate answers them.
TEST(JWTVerifier, TokensKeptUnderOneKeyOpenNothingUnderAnother) {
  const jwt::Verifier ours{std::string(kKey)};
  const jwt::Verifier theirs{"other-key"};
  // A copy on purpose: a copied verifier must open what the original kept.
  const jwt::Verifier copy = ours;  // NOLINT(performance-unnecessary-copy-initialization)
  std::vector<std::string> tokens;
  // Three times the capacity, 384 tokens for at most 128 places, guarantees that at least 256 of
  // them cannot be held at once, however tokens are assigned to places.
  const std::size_t count = 3 * jwt::Verifier::kKeptTokens;
  for (std::size_t i = 0; i < count; ++i) {
    // Each token has its own sid, so an answer taken from the wrong place would show in the
    // claims.
    tokens.push_back(craft(hs("HS256"), R"({"exp":)" + std::to_string(kNow + 60) + R"(,"sid":"s)" +
                                            std::to_string(i) + R"(","username":"u"})"));
  }
  // The second round meets the tokens after all the others have passed through, so displaced ones
  // must be validated again with the same result.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const auto checked = ours.Check(tokens[i], kNow);
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->sid, "s" + std::to_string(i));
      EXPECT_TRUE(copy.Check(tokens[i], kNow));
      // The other key is tried straight after this same text was accepted on this thread, when a
      // lookup that ignored the key would be most likely to find it.
      const auto other = theirs.Check(tokens[i], kNow);
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().message, "token signature is invalid: signature is invalid");
      EXPECT_TRUE(ours.Check(tokens[i], kNow)) << "a refusal by another key keeps nothing";
    }
  }
}

// The claims the guard reads, each only with the type it needs; tokens over the kept size are
// still checked, in full each time.
TEST(JWTVerifier, GivesTheClaimsTheGuardReads) {
  const jwt::Verifier verifier{std::string(kKey)};
  struct Case {
    std::string name, claims;
    // An exp of 0 is reported as 0, not as absent, although Validate treats it as no expiry. A
    // fraction is cut off: 1750000060.9 gives 1750000060.
    std::optional<std::int64_t> exp;
    std::optional<std::string> username, sid;
  };
  // The username alone has as many bytes as the largest kept token, and base64 adds a third, so
  // the finished token is over the limit.
  const std::string big(jwt::Verifier::kMaxKeptTokenBytes, 'x');
  const Case cases[] = {
      {"all three", R"({"exp":1750000060.9,"sid":"a","username":"b"})", 1750000060, "b", "a"},
      {"none", R"({"aud":"x"})", std::nullopt, std::nullopt, std::nullopt},
      {"other types", R"({"exp":0,"sid":7,"username":null})", 0, std::nullopt, std::nullopt},
      {"a token larger than any kept", R"({"sid":"s","username":")" + big + R"("})", std::nullopt,
       big, "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = craft(hs("HS256"), c.claims);
    // For the small tokens the second pass can be answered from what was kept, and must give the
    // same claims as the full validation before it.
    for (int time = 0; time < 2; ++time) {
      const auto checked = verifier.Check(token, kNow);
      ASSERT_TRUE(checked) << checked.error().message;
      // Both sides are optionals, so an absent claim matches only std::nullopt, never a zero or an
      // empty string.
      EXPECT_EQ(checked->exp, c.exp);
      EXPECT_EQ(checked->username, c.username);
      EXPECT_EQ(checked->sid, c.sid);
    }
  }
}

// Threads check the same tokens at once, each keeping its own: every answer is right.
TEST(JWTVerifier, ThreadsCheckingAtOnceEachGetTheRightAnswer) {
  const jwt::Verifier verifier{std::string(kKey)};
  const std::string good = craft(
      hs("HS256"), R"({"exp":)" + std::to_string(kNow + 60) + R"(,"sid":"s","username":"u"})");
  // Header and claims equal those of the good token; only the signature differs, so nothing but
  // the signature can refuse it.
  const std::string forged =
      craft(hs("HS256"), R"({"exp":)" + std::to_string(kNow + 60) + R"(,"sid":"s","username":"u"})",
            "HS256", "not-the-key");
  // The threads only count wrong answers, and one check after the join judges the total; the
  // counter is atomic because eight threads may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // The lambda borrows the verifier, the tokens and the counter by reference, so every thread
    // must be joined before these locals go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!verifier.Check(good, kNow)) ++wrong;
        if (verifier.Check(forged, kNow)) ++wrong;
        // One second past the expiry the kept token must be refused, and the next turn's check at
        // kNow must accept it again.
        if (verifier.Check(good, kNow + 61)) ++wrong;
      }
    });
  }
  // Joining comes before reading the total, and a std::thread destroyed while still joinable would
  // end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JWTTruncateSeconds, TowardZeroAndSaturating) {
  struct Case {
    double in;
    std::int64_t out;
  };
  // Converting 1e300 directly to a 64-bit integer is undefined in C++, so saturation needs a range
  // check before the cast. 9007199254740993 is 2^53 + 1, which a double cannot hold: the literal
  // is already rounded to ...992, and the function must return that unchanged.
  const Case cases[] = {{0.5, 0},
                        {-0.5, 0},
                        {1.9, 1},
                        {-1.9, -1},
                        {1e300, INT64_MAX},
                        {-1e300, INT64_MIN},
                        {9007199254740993.0, 9007199254740992}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jwt::TruncateSeconds(c.in), c.out);
  }
}

}  // namespace
