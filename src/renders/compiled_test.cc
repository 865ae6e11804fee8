#include "renders/compiled.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace renders::internal {
namespace {

std::string byEngine(const std::string& text, const Data& data) {
  kainjow::mustache::mustache engine{text};
  EXPECT_TRUE(engine.is_valid()) << engine.error_message();
  return engine.render(data);
}

Data list(std::initializer_list<Data> items) {
  Data l(Data::type::list);
  for (const Data& item : items) l.push_back(item);
  return l;
}

// The data sets every text is rendered over: nothing, values of every kind under the keys the
// texts use, and the same keys holding the values that switch sections off.
std::vector<Data> dataSets() {
  const Data row1 = Map({{"name", Data("un & <deux>")}, {"id", Data("1")}, {"blank", Data("  ")}});
  const Data row2 = Map({{"name", Data("l'\"autre\"")}, {"flag", Data(false)}});
  return {
      NoData(),
      Map({{"s", Data(true)},
           {"x", Data("a<b>&\"c\" 'd'")},
           {"blank", Data(" \t")},
           {"lf", Data("\n")},
           {"rows", list({row1, row2})},
           {"words", list({Data("un"), Data(""), Data("trois")})},
           {"outer", Data("dehors")},
           {"a", Map({{"b", Map({{"c", Data("abc")}})}, {"", Data("vide")}})},
           {"", Data("sans nom")},
           {"str", Data("texte")}}),
      Map({{"s", Data(false)},
           {"x", Data("")},
           {"rows", Data(Data::type::list)},
           {"words", Data(false)},
           {"a", Data("pas une table")},
           {"str", Data(false)}}),
  };
}

// Line handling is where the engine is most particular: a line that held a rendered section tag
// and nothing but blanks is dropped with its line feed ("\n", "\r\n" or a lone "\r"), a section
// that is not rendered marks nothing, and the last line counts too.
TEST(Compiled, RendersWhatTheEngineRenders) {
  const char* texts[] = {
      "plain text, no tags",
      "",
      "{{x}}|{{{x}}}|{{&x}}|{{ x }}|{{missing}}|{{s}}|{{rows}}",
      "a\n  {{#s}}\n  in\n  {{/s}}\nb\n",
      "a\n  {{^s}}\n  in\n  {{/s}}\nb\n",
      "  {{#s}}  {{/s}}  \n  {{#missing}}{{/missing}}  \nend",
      "x\r\n  {{#s}}  \r\ny\r  {{/s}}\rz\r",
      "\r{{x}}\n  {{#s}}\r{{/s}}\n\r\n",
      "<ul>\n  {{#rows}}\n  <li id=\"{{id}}\">{{name}} {{outer}}</li>\n  {{/rows}}\n</ul>\n",
      "{{#rows}}{{#flag}}F{{/flag}}{{^flag}}f{{/flag}}{{^id}}-{{/id}}{{/rows}}",
      "{{#rows}}\n  {{blank}}\n{{/rows}}\n",
      "  {{#s}}{{blank}}{{/s}}\t\nline\n  {{#s}}{{lf}}{{/s}}\nend",
      "{{#words}}[{{.}}]{{/words}}{{^words}}none{{/words}}",
      "{{a.b.c}}|{{a.b}}|{{a.}}|{{.a}}|{{a..c}}|{{#a}}{{b.c}}{{/a}}|{{#a.b}}{{c}}{{/a.b}}",
      "{{}}|{{#str}}<{{.}}>{{str}}{{/str}}{{^str}}no{{/str}}",
      "  {{! a comment alone }}\n  {{#s}}{{! inside }}{{/s}}\n{{!\n  over lines\n}}x",
      "{{#s}}\n{{#rows}}\n{{name}}\n{{/rows}}\n{{/s}}\n",
      "{{#s}}  {{/s}}  ",
      "\t{{^missing}}\t{{/missing}}\t",
      "é{{x}}—\n  {{#s}}\n«{{outer}}»\n  {{/s}}",
      "{ {x} }{{x}}}{{{x}}}}",
  };
  const std::vector<Data> sets = dataSets();
  for (const char* text : texts) {
    const auto compiled = Compiled::Compile(text);
    ASSERT_NE(compiled, nullptr) << text;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "data set " << i << ", text: " << text);
      std::string out = "kept:";  // the output is appended
      ASSERT_TRUE(compiled->Execute(sets[i], out));
      EXPECT_EQ(out, "kept:" + byEngine(text, sets[i]));
    }
  }
}

// What only the engine renders: partials and set-delimiter tags are not compiled, and a lambda
// in the data stops the render.
TEST(Compiled, LeavesPartialsDelimitersAndLambdasToTheEngine) {
  EXPECT_EQ(Compiled::Compile("a{{> part}}b"), nullptr);
  EXPECT_EQ(Compiled::Compile("{{=<% %>=}}<%x%>"), nullptr);
  EXPECT_EQ(Compiled::Compile("{{#s}}unclosed"), nullptr);
  EXPECT_EQ(Compiled::Compile("unopened{{/s}}"), nullptr);
  const auto compiled = Compiled::Compile("<p>{{#s}}{{v}}{{/s}}</p>");
  ASSERT_NE(compiled, nullptr);
  const Data lambda(kainjow::mustache::lambda([](const std::string&) { return "L"; }));
  std::string out;
  EXPECT_FALSE(compiled->Execute(Map({{"s", lambda}}), out));
  EXPECT_FALSE(compiled->Execute(Map({{"s", Data(true)}, {"v", lambda}}), out));
  out.clear();
  EXPECT_TRUE(compiled->Execute(Map({{"s", Data(true)}, {"v", Data("V")}}), out));
  EXPECT_EQ(out, "<p>V</p>");
}

}  // namespace
}  // namespace renders::internal
