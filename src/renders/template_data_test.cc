/*
 * Converts records to template data and judges the result by the text a template prints from it,
 * not by looking into the data. The local record types get their field lists from specialisations
 * of record::Table, which have to stand before the first conversion that uses them. The text is
 * rendered by the mustache engine directly, without template files or kept pages. One test covers
 * the scalar kinds and both kinds of list in a single record; the other covers a list of a model's
 * records.
 */
#include "renders/template_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "models/models.h"

namespace renders_test {

struct Part {
  std::string Name;
};

struct Sample {
  std::int64_t ID = 0;
  std::uint64_t Big = 0;
  double Ratio = 0;
  bool IsActive = false;
  std::string StreamURL;
  timefmt::Time ExpiresAt;
  std::vector<Part> Parts;
  std::vector<std::string> Tags;
};

}  // namespace renders_test

template <>
struct record::Table<renders_test::Part> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{record::Member("Name", &renders_test::Part::Name)};
};

template <>
struct record::Table<renders_test::Sample> {
  using R = renders_test::Sample;
  static constexpr std::string_view kName = "";
  // The text given for a member is the key templates use; the conversion does not take it from the
  // C++ name. A field left out of this list would be absent from the data.
  static constexpr auto kColumns = std::tuple{record::Member("ID", &R::ID),
                                              record::Member("Big", &R::Big),
                                              record::Member("Ratio", &R::Ratio),
                                              record::Member("IsActive", &R::IsActive),
                                              record::Member("StreamURL", &R::StreamURL),
                                              record::Member("ExpiresAt", &R::ExpiresAt),
                                              record::Member("Parts", &R::Parts),
                                              record::Member("Tags", &R::Tags)};
};

namespace renders {
namespace {

// A broken template is reported with the engine's own message, so that it is not taken for a fault
// in the data.
std::string render(const std::string& text, const Data& data) {
  kainjow::mustache::mustache tmpl{text};
  EXPECT_TRUE(tmpl.is_valid()) << tmpl.error_message();
  return tmpl.render(data);
}

// Optional values appear in a section and in its inverse, so exactly one of the two prints: an
// empty StreamURL must give "none" and not "<>".
constexpr const char* kSampleTemplate =
    "{{ID}}|{{Big}}|{{Ratio}}|{{#IsActive}}on{{/IsActive}}{{^IsActive}}off{{/IsActive}}|"
    "{{#StreamURL}}<{{StreamURL}}>{{/StreamURL}}{{^StreamURL}}none{{/StreamURL}}|"
    "{{#ExpiresAt}}{{ExpiresAt}}{{/ExpiresAt}}{{^ExpiresAt}}never{{/ExpiresAt}}|"
    "{{#Parts}}({{Name}}){{/Parts}}|{{#Tags}}[{{.}}]{{/Tags}}";

TEST(ToData, FieldsByTheirNames) {
  renders_test::Sample filled;
  filled.ID = -7;
  // The largest unsigned 64-bit value; converted through a signed type it would print as -1.
  filled.Big = 18446744073709551615u;
  filled.Ratio = 7.25;
  filled.IsActive = true;
  filled.StreamURL = "https://x/stream/1?a=1&b=2";
  // The second argument is an offset in seconds: the instant is 12:26:21 UTC, and two hours ahead
  // it prints as 14:26:21+02:00.
  filled.ExpiresAt = timefmt::Time::FromUnix(1749731181, 7200);
  filled.Parts = {{"a"}, {"b"}};
  // The empty tag becomes false but stays an item of the list, so it prints as [].
  filled.Tags = {"x", ""};

  struct Case {
    const char* what;
    renders_test::Sample record;
    std::string output;
  };
  const Case cases[] = {
      {"zero record", {}, "0|0|0|off|none|never||"},
      {"filled record", filled,
       "-7|18446744073709551615|7.25|on|<https://x/stream/1?a=1&amp;b=2>|"
       "2025-06-12 14:26:21+02:00|(a)(b)|[x][]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(kSampleTemplate, ToData(c.record)), c.output);
  }
}

TEST(ToData, ListOfRecords) {
  // The second record has no PathName, so its section is skipped and nothing stands between the
  // last colon and the semicolon.
  const std::vector<models::PathDownload> paths = {{1, "upload/Film", "Film"},
                                                   {2, "upload/<b>", ""}};
  const Data data = Map({{"paths", ToData(paths)}});
  EXPECT_EQ(
      render("{{#paths}}{{ID}}:{{Path}}:{{#PathName}}{{PathName}}{{/PathName}};{{/paths}}", data),
      "1:upload/Film:Film;2:upload/&lt;b&gt;:;");
  // An empty vector still gives a list, and the engine treats an empty list as false, so the
  // inverse section prints once.
  EXPECT_EQ(render("{{#paths}}x{{/paths}}{{^paths}}empty{{/paths}}",
                   Map({{"paths", ToData(std::vector<models::PathDownload>{})}})),
            "empty");
}

}  // namespace
}  // namespace renders
