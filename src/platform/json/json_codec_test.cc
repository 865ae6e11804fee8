/*
 * Checks the JSON codec in both directions against two small record types, whose descriptors are
 * the record::Table specialisations that the encoder and decoder walk. Encoding tests compare the
 * text produced. The table of decoding cases starts from a prefilled record, decodes into it, and
 * looks for a fragment in the re-encoded result or compares the whole error message. The remaining
 * tests cover malformed text, the nesting limit, the member filter, lists and a round trip.
 */
#include "platform/json/json_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Item {
  std::uint64_t ID = 0;
  std::string Name;
};

// Between them the fields reach each type branch of appendValue and decodeValue: both integer
// types, double, bool, string, time, nested record, and lists of records and of strings.
struct Sample {
  std::uint64_t ID = 0;
  std::int64_t Delta = 0;
  double Ratio = 0;
  bool On = false;
  std::string Text;
  timefmt::Time When;
  std::string Hidden;  // not stored, still in JSON
  Item One;
  std::vector<Item> Items;
  std::vector<std::string> Tags;
  std::string Skipped;
  std::string Sparse;
};

}  // namespace

// The specialisations must stand before the first test that encodes or decodes, since a template
// may not be specialised after it has been implicitly instantiated. Name gets no Json() key, so
// its JSON key is the member name, "Name".
template <>
struct record::Table<Item> {
  static constexpr std::string_view kRecord = "Item";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("ID", &Item::ID).Json("id"), Member("Name", &Item::Name)};
};

// The order of this tuple is the order of members in the expected texts. Skipped and Sparse
// differ: kNoJSON drops a field in both directions, while kOmitEmpty drops it from the output only
// while it is empty.
template <>
struct record::Table<Sample> {
  static constexpr std::string_view kRecord = "Sample";
  static constexpr std::string_view kName = "samples";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &Sample::ID, kPrimaryKey | kAutoIncrement).Json("id"),
                 Col("delta", "Delta", &Sample::Delta),
                 Col("ratio", "Ratio", &Sample::Ratio).Json("ratio"),
                 Col("on", "On", &Sample::On).Json("on"),
                 Col("text", "Text", &Sample::Text).Json("text"),
                 Col("when", "When", &Sample::When).Json("when"),
                 Member("Hidden", &Sample::Hidden).Json("hidden"),
                 Member("One", &Sample::One).Json("one"),
                 Member("Items", &Sample::Items).Json("items"),
                 Member("Tags", &Sample::Tags).Json("tags"),
                 Member("Skipped", &Sample::Skipped, kNoJSON),
                 Member("Sparse", &Sample::Sparse, kOmitEmpty).Json("sparse")};
};

namespace {

TEST(JSONEncode, RecordsInFieldOrderCompactWithFinalLineFeed) {
  Sample s;
  s.ID = 7;
  s.Delta = -3;
  s.Ratio = 0.5;
  s.On = true;
  s.Text = "a<b>&c \"q\" \\ é ✓";
  // The second argument is the zone offset in seconds: the instant is 14:26:21 UTC, and 7200 moves
  // the printed clock to 16:26:21 with "+02:00".
  s.When = timefmt::Time::FromUnix(1749738381, 7200);
  s.Hidden = "h";
  s.One = {1, "x"};
  s.Items = {{2, "y"}};
  // Set to a non-empty value so that its absence from the output can only come from kNoJSON.
  s.Skipped = "never";
  // Sparse is still empty and is left out, while the empty Tags, which lacks kOmitEmpty, is
  // written as [].
  EXPECT_EQ(json::Encode(s),
            "{\"id\":7,\"Delta\":-3,\"ratio\":0.5,\"on\":true,"
            "\"text\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ é ✓\","
            "\"when\":\"2025-06-12T16:26:21+02:00\",\"hidden\":\"h\","
            "\"one\":{\"id\":1,\"Name\":\"x\"},\"items\":[{\"id\":2,\"Name\":\"y\"}],"
            "\"tags\":[]}\n");
  s.Sparse = "s";
  EXPECT_NE(json::Encode(s).find(",\"sparse\":\"s\"}"), std::string::npos);
}

TEST(JSONEncode, ListsZeroTimesAndMaps) {
  EXPECT_EQ(json::Encode(std::vector<Item>{}), "[]\n");
  EXPECT_EQ(json::Encode(std::vector<Item>{{1, "a"}, {2, "b"}}),
            "[{\"id\":1,\"Name\":\"a\"},{\"id\":2,\"Name\":\"b\"}]\n");
  // A default time is not omitted, as its field has no kOmitEmpty; it is written as the first
  // instant of year 1.
  Sample zero;
  EXPECT_NE(json::Encode(zero).find("\"when\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  // nlohmann reads a braced list of pairs with string first elements as an object, here at both
  // levels, and keeps keys sorted, so "zeta" is given first but comes out last.
  const nlohmann::json map = {
      {"zeta", 1}, {"alpha", "<x>"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(json::Encode(map),
            "{\"alpha\":\"\\u003cx\\u003e\",\"mid\":{\"a\":null,\"b\":true},\"zeta\":1}\n");
}

TEST(JSONEncode, StringsAndNumbers) {
  struct Case {
    std::string in, out;
  };
  const Case strings[] = {
      {"plain", "\"plain\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\b\f", "\"\\b\\f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"cut \xc3", "\"cut \\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"emoji 😀", "\"emoji 😀\""},
  };
  for (const Case& c : strings) {
    SCOPED_TRACE(c.out);
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // The pairs around the switch to exponent form fix its bounds: 1e20 is written out in full but
  // 1e21 is not, and 0.000001 is plain but 1e-7 is not. Exponents carry no leading zero.
  const struct {
    double in;
    std::string out;
  } numbers[] = {{0, "0"},
                 {3, "3"},
                 {-2.5, "-2.5"},
                 {0.1, "0.1"},
                 {1e20, "100000000000000000000"},
                 {1e21, "1e+21"},
                 {1e-7, "1e-7"},
                 {1.5e-10, "1.5e-10"},
                 {0.000001, "0.000001"},
                 {123456.789, "123456.789"}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.out);
    std::string out;
    json::AppendDouble(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JSONDecode, ConventionsTable) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string check;  // the re-encoded record, or the error message
  };
  // With {"id":1,"ID":9} the first pass of decodeRecord stores 9 through the case-blind match,
  // then the exact pass overwrites it with 1. Number errors show the parsed value: 1e3 is held as
  // a double and prints as 1000.0, and 2^64 exceeds uint64 and becomes a double too, whereas 2^63
  // still fits uint64, keeps its digits and fails only the int64 range check.
  const Case cases[] = {
      {"exact keys", R"({"id":5,"Delta":-2,"text":"t"})", true, R"("id":5,"Delta":-2)"},
      {"any letter case", R"({"ID":6,"delta":3,"TEXT":"u"})", true, R"("id":6,"Delta":3)"},
      {"exact match wins over folded one", R"({"Id":1,"id":2})", true, R"("id":2,)"},
      {"exact match wins wherever it stands", R"({"id":1,"ID":9})", true, R"("id":1,)"},
      {"repeated key: the last one", R"({"id":1,"id":9})", true, R"("id":9,)"},
      {"unknown keys ignored", R"({"nope":[1,{"x":2}],"id":3})", true, R"("id":3,)"},
      {"first value only", R"({"id":4} {"id":5} trailing junk)", true, R"("id":4,)"},
      {"null leaves the field", R"({"id":null,"text":null})", true, R"("id":11,)"},
      {"null list is empty", R"({"items":null,"tags":null})", true, R"("items":[],"tags":[])"},
      {"nested and lists", R"({"one":{"ID":8,"name":"n"},"items":[{"id":1}],"tags":["a","b"]})",
       true, R"("one":{"id":8,"Name":"n"},"items":[{"id":1,"Name":""}],"tags":["a","b"])"},
      {"time", R"({"when":"2025-06-12T14:26:21.25Z"})", true,
       R"("when":"2025-06-12T14:26:21.25Z")"},
      {"not-stored field decoded", R"({"hidden":"yes"})", true, R"("hidden":"yes")"},
      {"no-JSON field untouched", R"({"Skipped":"x"})", true, R"("tags":[]})"},
      {"double from integer", R"({"ratio":2})", true, R"("ratio":2,)"},
      {"unicode kept", R"({"text":"\u00e9\ud83d\ude00<"})", true, R"("text":"é😀\u003c")"},
      {"string for unsigned", R"({"id":"5"})", false,
       "json: cannot unmarshal string into field Sample.id of type uint64"},
      {"negative for unsigned", R"({"id":-1})", false,
       "json: cannot unmarshal number -1 into field Sample.id of type uint64"},
      {"fraction for unsigned", R"({"id":1.5})", false,
       "json: cannot unmarshal number 1.5 into field Sample.id of type uint64"},
      {"exponent for unsigned", R"({"id":1e3})", false,
       "json: cannot unmarshal number 1000.0 into field Sample.id of type uint64"},
      {"too big for unsigned", R"({"id":18446744073709551616})", false,
       "json: cannot unmarshal number 1.8446744073709552e+19 into field Sample.id of type uint64"},
      {"too big for signed", R"({"Delta":9223372036854775808})", false,
       "json: cannot unmarshal number 9223372036854775808 into field Sample.Delta of type int64"},
      {"bool for string", R"({"text":true})", false,
       "json: cannot unmarshal bool into field Sample.text of type string"},
      {"number for bool", R"({"on":1})", false,
       "json: cannot unmarshal number 1 into field Sample.on of type bool"},
      {"object for list", R"({"tags":{}})", false,
       "json: cannot unmarshal object into field Sample.tags of type []string"},
      {"wrong type nested", R"({"one":{"id":"x"}})", false,
       "json: cannot unmarshal string into field Sample.one.id of type uint64"},
      {"bad time", R"({"when":"yesterday"})", false, "parsing time \"yesterday\": bad format"},
      {"array at top", R"([1])", false, "json: cannot unmarshal array into value of type Sample"},
      {"empty body", "  ", false, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s;
    // A non-zero start lets the null case tell a field left alone (11) from one reset to 0.
    s.ID = 11;
    const Status got = json::Decode(c.text, s);
    // ASSERT rather than EXPECT: the branches below read got.error(), which is meaningful only if
    // the outcome was the expected one.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? json::Encode(s) : got.error().message);
    if (c.ok) {
      EXPECT_NE(json::Encode(s).find(c.check), std::string::npos) << json::Encode(s);
    } else {
      EXPECT_EQ(got.error().message, c.check);
      EXPECT_EQ(got.error().code, ErrorCode::Invalid);
    }
  }
}

TEST(JSONDecode, MalformedInputIsAnErrorNeverACrash) {
  const std::string cases[] = {
      "{",
      "{\"id\":}",
      "{\"id\" 1}",
      "nul",
      "{\"text\":\"\xff\"}",
      "\"\\u",
      std::string(100000, '['),
      "{\"a\":" + std::string(50000, '{'),
  };
  for (const std::string& text : cases) {
    // Two of the inputs run to tens of thousands of bytes, so only the start goes into the trace.
    SCOPED_TRACE(text.substr(0, 20));
    Sample s;
    const Status got = json::Decode(text, s);
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().message.rfind("json: ", 0), 0u) << got.error().message;
  }
}

// An unknown member is skipped up to the nesting limit (the top object counts as one level);
// deeper input fails the decode, wherever it sits, and its text is never held as values.
TEST(JSONDecode, NestingUpToTheLimitIsSkippedAndDeeperFails) {
  // The outer object adds one level: nested(511) reaches exactly 512 and passes, nested(512)
  // reaches 513 and fails. The "id" after the nested member shows that reading resumes once the
  // member is skipped.
  const auto nested = [](int depth) {
    return R"({"nope":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"id":3})";
  };
  Sample s;
  ASSERT_TRUE(json::Decode(nested(json::kMaxDepth - 1), s));
  EXPECT_EQ(s.ID, 3u);
  // The last input is 30 MiB of unclosed brackets; it must report the depth, not the missing end.
  for (const std::string& deep :
       {nested(json::kMaxDepth), nested(200000), std::string(30 << 20, '[')}) {
    SCOPED_TRACE(deep.size());
    const Status decoded = json::Decode(deep, s);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "json: nesting too deep");
    // Without a filter the same limit holds.
    EXPECT_FALSE(json::Parse(deep));
  }
}

TEST(JSONParse, AFilterKeepsOnlyTheMembersItNames) {
  // The filter is asked about top-level keys only: the inner "a" survives under "all" although
  // this function would answer kNone for it.
  const json::MemberFilter keep = [](std::string_view key) {
    if (key == "all") return json::Keep::kAll;
    return key == "kind" ? json::Keep::kKind : json::Keep::kNone;
  };
  auto parsed =
      json::Parse(R"({"all":[1,{"a":2}],"kind":[[3],4],"drop":{"x":[5]},"kind2":6} tail)", keep);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"all":[1,{"a":2}],"kind":[]})");
}

TEST(JSONDecode, ListsAndRoundTrip) {
  // The old element must vanish: decodeValue fills a fresh list and moves it over the target, so
  // the size below is 2, not 3.
  std::vector<Item> items{{9, "old"}};
  ASSERT_TRUE(json::Decode(R"([{"id":1,"name":"a"},{"ID":2}])", items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ID, 2u);
  ASSERT_TRUE(json::Decode("null", items));
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(json::Decode(R"({"id":1})", items));

  Sample s;
  s.ID = 3;
  s.Ratio = 1e-9;
  // One second past the epoch at an offset of minus one hour, plus 5 ns below, so the round trip
  // has to carry a negative offset and all nine fractional digits.
  s.When = timefmt::Time::FromUnix(1, -3600);
  s.When.utc += std::chrono::nanoseconds(5);
  s.Tags = {"<&>"};
  Sample back;
  ASSERT_TRUE(json::Decode(json::Encode(s), back));
  // Comparing the encoded texts covers every field that JSON carries without needing an equality
  // operator on Sample.
  EXPECT_EQ(json::Encode(back), json::Encode(s));
  EXPECT_EQ(back.When, s.When);
}

}  // namespace
