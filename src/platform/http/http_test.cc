/*
 * Pins down the text-level rules of the HTTP layer: type sniffing, escaping, query and form
 * reading, header and cookie handling, media types, dates and short answers. Most tests are a
 * table of inputs and expected results run through one loop, with a trace naming the failing row.
 * Request fields are filled in by hand, and answers go into a ResponseRecorder, so no socket is
 * involved. No state passes between tests, so a new rule is usually added as one more row. The
 * expected values are exact bytes, which makes a change of letter case, attribute order or final
 * newline show up as a failure.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/internal.h"
#include "platform/http/limits.h"
#include "platform/http/recorder.h"

namespace http {
namespace {

using namespace std::string_literals;

TEST(Sniff, WhatwgSignatures) {
  struct Case {
    std::string data;
    const char* type;
  };
  // Rows holding a NUL use the s suffix, because a plain literal converted to std::string would
  // end at the first NUL. Some literals are split because a hex escape takes in as many hex digits
  // as follow: "\x00AVI" would swallow the A, and "\x18ftyp" the f. The last row has a control
  // byte at offset 550 and is still text, while "\x01\x02\x03" is binary, so the check for binary
  // bytes stops before that offset. The "LP" row shows a signature found at offset 34, behind
  // bytes that alone would read as binary.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<!DOCTYPE HTML><p>x", "text/html; charset=utf-8"},
      {" \r\n\t<HtMl>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<p", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"BM...", "image/bmp"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1a\n\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"ID3\x03"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI "s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVE"s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypqt  \x00\x00\x00\x00qt  isom"s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00"
       "asm\x01"s,
       "application/wasm"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {std::string(600, 'a').replace(550, 1, "\x01"), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // One row is 600 bytes long, so the trace shows just the first 40; PrintToString makes control
    // bytes readable.
    SCOPED_TRACE(testing::PrintToString(c.data.substr(0, 40)));
    EXPECT_EQ(SniffContentType(c.data), c.type);
  }
}

// Each ErrorCode is answered with its one status and the route's text for it, the error's own
// message where the route gives none; the body is plain text, as every TextError.
TEST(Failures, EachCodeGetsItsStatusAndTheRoutesText) {
  // The fields are filled by position: the text for 404, then the one for 500, then the one for
  // 400, as the rows below bear out.
  const FailureTexts texts{"no such thing", "it broke", "refused"};
  struct Case {
    ErrorCode code;
    int status;
    std::string withTexts, withoutTexts;
  };
  // NotFound and Invalid have statuses of their own; the other codes listed, Unauthorized and
  // Conflict among them, come out as 500 and share its text.
  const Case cases[] = {
      {ErrorCode::NotFound, 404, "no such thing", "the message"},
      {ErrorCode::Invalid, 400, "refused", "the message"},
      {ErrorCode::Unauthorized, 500, "it broke", "the message"},
      {ErrorCode::Conflict, 500, "it broke", "the message"},
      {ErrorCode::Upstream, 500, "it broke", "the message"},
      {ErrorCode::Cancelled, 500, "it broke", "the message"},
      {ErrorCode::Unavailable, 500, "it broke", "the message"},
      {ErrorCode::Internal, 500, "it broke", "the message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusOf(c.code), c.status);
    ResponseRecorder with;
    AnswerFailure(with, Fail(c.code, "the message"), texts);
    EXPECT_EQ(with.Status(), c.status);
    EXPECT_EQ(with.body, c.withTexts + "\n");
    EXPECT_EQ(with.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    // A second recorder is needed because the first WriteHeader fixes status and headers: another
    // answer into the same one would keep the old status and append to the old body.
    ResponseRecorder without;
    AnswerFailure(without, Fail(c.code, "the message"));
    EXPECT_EQ(without.Status(), c.status);
    EXPECT_EQ(without.body, c.withoutTexts + "\n");
  }
}

TEST(URL, Escaping) {
  // A query value turns a space into "+", so a real "+" has to become %2B; "é" is escaped byte by
  // byte as its UTF-8 form C3 A9.
  EXPECT_EQ(QueryEscape("a b/c?&=é+"), "a+b%2Fc%3F%26%3D%C3%A9%2B");
  // PathEscape is for a single segment, so "/" is escaped too, and a space is %20 because "+"
  // stands for itself in a path.
  EXPECT_EQ(PathEscape("a b/c?;,"), "a%20b%2Fc%3F%3B%2C");
  EXPECT_EQ(PathEscape("a+b:c@d$e=f&g-_.~"), "a+b:c@d$e=f&g-_.~");
  // EscapePath takes a whole path: "/" and ";" stay, but "?" must be escaped or it would begin the
  // query.
  EXPECT_EQ(internal::EscapePath("/a b/c;d?"), "/a%20b/c;d%3F");
  struct Case {
    const char* in;
    bool plus;
    std::optional<std::string> out;
  };
  // With plus set, "%41%2f+" becomes "A", "/" and a space; without it the "+" stays. One escape
  // that is cut short or not hex makes the whole result nullopt, which differs from the empty
  // string that empty input gives.
  const Case cases[] = {
      {"%41%2f+", true, "A/ "},     {"%41%2f+", false, "A/+"},     {"%4", true, std::nullopt},
      {"%g0", false, std::nullopt}, {"abc%", false, std::nullopt}, {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unescape(c.in, c.plus), c.out);
  }
}

TEST(HTML, EscapeMarkupCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text/é", "plain text/é"},
      {"a&b", "a&amp;b"},
      {"<b>", "&lt;b&gt;"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"&amp;", "&amp;amp;"},  // already escaped text is escaped again
      {"x\0y\n"s, "x\0y\n"s},  // bytes are kept, NUL included
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTMLEscape(c.in), c.out);
  }
}

// The raw path matters when decoding loses something. "/a%2Fb" decodes to "/a/b", which would be
// written out as "/a/b" again, so the raw form is kept to tell an escaped slash from a separator.
// "/a%20b" can be rebuilt from "/a b" and gives "".
TEST(URL, RawPathKeptOnlyWhenItDiffersFromThePlainEncoding) {
  EXPECT_EQ(internal::RawPathFor("/a/b", "/a/b"), "");
  EXPECT_EQ(internal::RawPathFor("/a%20b", "/a b"), "");
  EXPECT_EQ(internal::RawPathFor("/a%2Fb", "/a/b"), "/a%2Fb");
  EXPECT_EQ(internal::RawPathFor("/%61", "/a"), "/%61");
}

TEST(URL, ParseQueryAndEncodeForm) {
  struct Case {
    const char* query;
    Values want;
  };
  // ParseQuery is lenient: a pair with a bad escape or a semicolon is dropped and the pairs around
  // it survive. Empty pieces between "&" are skipped, "=v" is a value under the empty name, and
  // "k" without "=" has an empty value.
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a+b=c+d&k", {{"a b", {"c d"}}, {"k", {""}}}},
      {"a=%zz&b=1", {{"b", {"1"}}}},
      {"x;y=1&z=2", {{"z", {"2"}}}},
      {"&&=v&", {{"", {"v"}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ParseQuery(c.query), c.want);
  }
  // Names come out sorted, whatever order they were given in, while the values of one name keep
  // theirs.
  EXPECT_EQ(EncodeForm({{"b", {"x y", "&"}}, {"a", {"1"}}}), "a=1&b=x+y&b=%26");
  EXPECT_EQ(ParseQuery(EncodeForm({{"k=y", {"é ;&"}}})), (Values{{"k=y", {"é ;&"}}}));
}

TEST(Headers, CanonicalNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A capital follows a hyphen but not an underscore. A name with a space is no valid token and is
  // returned unchanged.
  const Case cases[] = {
      {"hx-redirect", "Hx-Redirect"},           {"content-TYPE", "Content-Type"}, {"x_y", "X_y"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"}, {"bad name", "bad name"},         {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Headers::Canonical(c.in), c.out);
  }
  // Add collects values under one canonical name in the order given, and Set replaces them all;
  // lookups ignore case. Set-Cookie is the usual field that needs several values.
  Headers h;
  h.Add("set-cookie", "a");
  h.Add("Set-Cookie", "b");
  h.Set("x", "1");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("X"), "1");
  h.Set("Set-Cookie", "c");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c"}));
  h.Del("x");
  EXPECT_FALSE(h.Has("X"));
}

TEST(Headers, AcceptEncodingAndCompressibleTypes) {
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  };
  // A coding's own entry beats "*", so "gzip;q=0, *" still refuses gzip.
  const Case cases[] = {
      {"gzip", true}, {"br, GZIP;q=0.5", true}, {"gzip;q=0", false},    {"gzip; q=0.000", false},
      {"*", true},    {"*;q=0", false},         {"gzip;q=0, *", false}, {"identity", false},
      {"", false},    {"x-gzip", true},         {"deflate, br", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    EXPECT_EQ(internal::AcceptsGzip(c.acceptEncoding), c.gzip);
  }
  // Weights in thousandths: a named coding's own, else that of "*", else 0 (refused).
  struct Weight {
    const char* acceptEncoding;
    int br;
    int gzip;
  };
  // A weight too small for thousandths, as 0.0001, becomes 1 and not 0, since 0 would mean
  // refusal. An unreadable weight counts as full, other parameters before q are passed over, and
  // entries without a coding name are ignored.
  const Weight weights[] = {
      {"gzip, deflate, br", 1000, 1000},
      {"br;q=0.8, gzip;q=0.9", 800, 900},
      {"br;q=0, gzip", 0, 1000},
      {"BR; Q=0.05", 50, 0},
      {"br;level=5;q=0.25", 250, 0},
      {"*;q=0.5, gzip", 500, 1000},
      {"br;q=0, *", 0, 1000},
      {"br;q=0.0001", 1, 0},
      {"br;q=1.0, x-gzip;q=0.500", 1000, 500},
      {"br;q=nonsense", 1000, 0},
      {" , ;q=1, br ", 1000, 0},
      {"", 0, 0},
      {"identity", 0, 0},
  };
  for (const auto& c : weights) {
    SCOPED_TRACE(c.acceptEncoding);
    EXPECT_EQ(internal::CodingWeight(c.acceptEncoding, "br"), c.br);
    EXPECT_EQ(internal::CodingWeight(c.acceptEncoding, "gzip"), c.gzip);
  }
  EXPECT_TRUE(internal::Compressible("text/html; charset=utf-8"));
  EXPECT_TRUE(internal::Compressible("application/json"));
  EXPECT_FALSE(internal::Compressible("text/event-stream"));
  EXPECT_FALSE(internal::Compressible("image/png"));
}

TEST(Cookies, ReadFirstValidOfAName) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> token;
  };
  // The name must match whole, so "tokens" and "xtoken" do not count. A value with a backslash is
  // invalid and the search goes on to the next pair, but a bare "token" is a valid empty value and
  // ends it. Spaces around the name and at the end of the value are trimmed, while the one right
  // after "=" is kept.
  const Case cases[] = {
      {{"a=1; token=abc; token=second"}, "abc"},  {{"a=1", "token=\"quoted\""}, "quoted"},
      {{"token=bad\\value; token=good"}, "good"}, {{"tokens=1; xtoken=2"}, std::nullopt},
      {{"  token = spaced ; b=2"}, " spaced"},    {{"token="}, ""},
      {{"a=1; token; token=later"}, ""},          {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    Request r;
    // Add keeps the lines as separate Cookie fields; Set would leave just the last one, and the
    // row with two lines would no longer test the search across fields.
    for (const auto& line : c.lines) r.headers.Add("Cookie", line);
    EXPECT_EQ(r.CookieValue("token"), c.token);
    EXPECT_EQ(r.CookieView("token"), c.token);
  }
}

TEST(Cookies, Serialize) {
  struct Case {
    Cookie cookie;
    const char* want;
  };
  // Fields by position: name, value, path, domain, max age, SameSite, HttpOnly, Secure. Max age 0
  // writes no attribute, 60 writes Max-Age=60, and a negative one writes Max-Age=0, which deletes
  // the cookie. A value with a space or comma is quoted; quotes, semicolons and backslashes are
  // dropped from it, so x";\y becomes xy. A leading dot of the domain goes too, and an invalid
  // name gives an empty string.
  const Case cases[] = {
      {{"token", "v", "/", "", 0, "", true, false}, "token=v; Path=/; HttpOnly"},
      {{"token", "v", "/", "", 0, "Lax", true, false}, "token=v; Path=/; HttpOnly; SameSite=Lax"},
      {{"s", "a b,c", "", "", 0, "", false, true}, "s=\"a b,c\"; Secure"},
      {{"s", "x\";\\y", "/p;q", ".example.com", 60, "Strict", false, false},
       "s=xy; Path=/pq; Domain=example.com; Max-Age=60; SameSite=Strict"},
      {{"gone", "", "/", "", -1, "", false, false}, "gone=; Path=/; Max-Age=0"},
      {{"bad name", "v", "", "", 0, "", false, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.cookie.Serialize(), c.want);
  }
}

TEST(Forms, BodyFirstThenQuery) {
  const std::string multipart =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nfrom multipart\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile bytes\r\n--XyZ--\r\n";
  struct Case {
    const char* method;
    const char* contentType;
    std::string body;
    const char* query;
    const char* f;     // FormValue("f")
    const char* file;  // FormValue("file")
  };
  // The body is read for POST, PUT and PATCH, and a field missing there is looked up in the query.
  // The cut at 80 bytes falls inside the second delimiter, after the complete first value: a
  // malformed body gives nothing, not even the fields before the damage, so the query answers. A
  // file part is not returned as a form value.
  const Case cases[] = {
      {"POST", "application/x-www-form-urlencoded", "f=body&f=2", "f=query", "body", ""},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "f=put", "", "put", ""},
      {"PATCH", "application/x-www-form-urlencoded", "g=1", "f=query", "query", ""},
      {"GET", "application/x-www-form-urlencoded", "f=body", "f=query", "query", ""},
      {"DELETE", "application/x-www-form-urlencoded", "f=body", "", "", ""},
      {"POST", "", "f=body", "f=query", "query", ""},
      {"POST", "text/plain", "f=body", "", "", ""},
      {"POST", "multipart/form-data; boundary=\"XyZ\"", multipart, "f=query", "from multipart", ""},
      {"POST", "multipart/form-data; boundary=XyZ", multipart.substr(0, 80), "f=query", "query",
       ""},
      {"POST", "multipart/form-data", multipart, "f=query", "query", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.contentType + " " + c.query);
    Request r;
    r.method = c.method;
    r.headers.Set("Content-Type", c.contentType);
    r.body = c.body;
    r.rawQuery = c.query;
    EXPECT_EQ(r.FormValue("f"), c.f);
    EXPECT_EQ(r.FormValue("file"), c.file);
    // Each query here is empty or begins with "f=", so dropping two characters leaves the expected
    // value. It shows that QueryValue ignores the body even where FormValue prefers it.
    EXPECT_EQ(r.QueryValue("f"), std::string(c.query).substr(std::string(c.query).empty() ? 0 : 2));
  }
}

TEST(Forms, StrictReadingRefusesBadEscapesAndSemicolons) {
  struct Case {
    const char* method;
    const char* contentType;
    const char* body;
    const char* query;
    bool parses;
  };
  // Unlike ParseQuery, which drops a bad pair and keeps the others, FormParses reports false for
  // the request as a whole, whether the bad text is in the body or in the query.
  const Case cases[] = {
      {"POST", "application/x-www-form-urlencoded", "a=1&b=x+y%21", "c=%C3%A9", true},
      {"POST", "application/x-www-form-urlencoded", "a=%zz", "", false},
      {"PUT", "application/x-www-form-urlencoded; charset=utf-8", "a=1;b=2", "", false},
      {"POST", "application/x-www-form-urlencoded", "", "a=%4", false},
      {"GET", "", "", "a=1;b=2", false},
      {"GET", "application/x-www-form-urlencoded", "a=%zz", "", true},  // a GET body is not read
      {"POST", "text/plain", "a=%zz", "", true},  // nor a body of another type
      {"POST", "multipart/form-data; boundary=b", "a=%zz", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.contentType + " " + c.body + " ?" + c.query);
    Request r;
    r.method = c.method;
    r.headers.Set("Content-Type", c.contentType);
    r.body = c.body;
    r.rawQuery = c.query;
    EXPECT_EQ(r.FormParses(), c.parses);
  }
}

// A query or URL-encoded body of more pairs than anyone types would otherwise cost a string per
// pair: past the bound the text gives no values at all and does not parse.
TEST(Forms, TooManyPairsGiveNoValues) {
  // Builds n pairs, for n of at least 1: pairs(2) is "link=x&a=1&&". The trailing "&&" would push
  // the row at the bound over it if empty pieces were counted.
  auto pairs = [](std::size_t n) {
    std::string text = "link=x";
    for (std::size_t i = 1; i < n; ++i) text += "&a=" + std::to_string(i % 7);
    return text + "&&";  // empty pieces are no pairs
  };
  struct Case {
    std::size_t pairs;
    bool read;
  };
  // The bound itself is still read and one more is not. Past it even "link", the very first pair,
  // is missing, so the text is refused whole and not cut short.
  const Case cases[] = {{2, true}, {kMaxFormPairs, true}, {kMaxFormPairs + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    const std::string text = pairs(c.pairs);
    EXPECT_EQ(ParseQuery(text).count("link"), c.read ? 1u : 0u);
    Request body;
    body.method = "POST";
    body.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    body.body = text;
    EXPECT_EQ(body.FormValue("link"), c.read ? "x" : "");
    EXPECT_EQ(body.FormParses(), c.read);
    Request query;
    query.method = "GET";
    query.rawQuery = text;
    EXPECT_EQ(query.QueryValue("link"), c.read ? "x" : "");
    EXPECT_EQ(query.FormParses(), c.read);
  }
}

TEST(Forms, MultipartBodies) {
  struct Case {
    const char* name;
    std::string body;
    // nullopt means the body must fail to parse; an empty Values means it parses but holds no form
    // fields.
    std::optional<Values> want;
  };
  // Only the line break right before a delimiter belongs to the delimiter, so "line1\r\nline2"
  // keeps its inner one. Bare line feeds and blanks after a delimiter are accepted, but other
  // characters there, a header line without a colon or a lacking final "--b--" fail the body.
  const Case cases[] = {
      {"two fields",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\nline1\r\nline2\r\n--b--",
       Values{{"a", {"1", "line1\r\nline2"}}}},
      {"bare line feeds", "--b\nContent-Disposition: form-data; name=\"x\"\n\nv\n--b--\n",
       Values{{"x", {"v"}}}},
      {"empty value and padding",
       "--b  \r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b--", Values{{"e", {""}}}},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--b--",
       Values{}},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv",
       std::nullopt},
      {"no parts at all", "just text", std::nullopt},
      {"broken header", "--b\r\nno colon here\r\n\r\nv\r\n--b--", std::nullopt},
      {"junk after delimiter", "--bxyz\r\n\r\nv\r\n--b--", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::ParseMultipartForm(c.body, "b");
    // Once this holds, got and want are both set or both empty, so the reads of *got and *c.want
    // below are valid.
    ASSERT_EQ(static_cast<bool>(got), c.want.has_value()) << (got ? "" : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // 1001 parts is one more than kMaxMultipartParts. Each part is well formed and the closing
  // delimiter is there, so the count alone causes the failure.
  std::string many;
  for (int i = 0; i < 1001; ++i)
    many += "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n";
  many += "--b--";
  EXPECT_FALSE(internal::ParseMultipartForm(many, "b"));
}

TEST(MediaType, Parse) {
  // The type and the parameter names are matched without regard to case, and the escaped quote
  // inside the quoted value is resolved to a"b.
  auto m = internal::ParseMediaType("Multipart/Form-Data; Boundary=\"a\\\"b\"; charset=utf-8");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->Param("boundary"), "a\"b");
  EXPECT_EQ(m->Param("CHARSET"), "utf-8");
  // A parameter needs a value, a quoted value must be closed, and a repeated parameter makes the
  // whole value invalid instead of one of the two winning.
  for (const char* bad : {"", "text", "text/", "a/b; x", "a/b; x=\"open", "a/b; x=1; x=2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::ParseMediaType(bad));
  }
}

TEST(HTTPDate, FormatAndParse) {
  EXPECT_EQ(internal::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(internal::FormatHTTPDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    const char* text;
    std::optional<std::time_t> t;
  };
  // The three accepted forms name the same second; the two-digit year 94 is read as 1994, and
  // asctime pads a one-digit day with a space. The zone must be GMT, even though UTC would mean
  // the same time.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 28:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseHTTPDate(c.text), c.t);
  }
}

TEST(Answers, TextErrorRedirectAndCookie) {
  ResponseRecorder w;
  // These stand for headers a handler set before it ran into an error. The old length would not
  // fit the error text and has to go, and the type is replaced, but the cookie must survive.
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "text/html");
  // The cookie has to be set before TextError, because the recorder copies the headers when the
  // answer begins and later changes do not reach w.headers.
  SetCookie(w, Cookie{"token", "t", "/", "", 0, "Lax", true, false});
  TextError(w, 400, R"({"error": "Invalid JSON format"})");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "{\"error\": \"Invalid JSON format\"}\n");
  EXPECT_FALSE(w.headers.Has("Content-Length"));
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Set-Cookie"), "token=t; Path=/; HttpOnly; SameSite=Lax");

  ResponseRecorder r;
  Redirect(r, "/login", 302);
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.headers.Get("Location"), "/login");
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace http
