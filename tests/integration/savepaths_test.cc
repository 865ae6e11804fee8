// The save-path API and the path validation seen from outside: fragments, errors, escaping.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/db.h"
#include "models/models.h"
#include "tests/integration/fixture.h"

namespace {

namespace fs = std::filesystem;

// Drives the save-path routes and /validate-path over HTTP, each test against a server of its own,
// and compares status, headers and body with exact expectations. Answers made of table rows go
// through startTags and parseRows, which check the markup and hand back the id, path and name for
// the test to compare. SavePathsAPI also opens the server's database file directly, so a test can
// seed rows without going through the API and read back what a request really stored. SetUp has to
// run before any request helper, because it fills the session headers that send and validate copy.
const std::string kJSON = "application/json";
const std::string kPlain = "text/plain; charset=utf-8";

// One start tag of a fragment: its name and attributes (a bare attribute maps to "").
struct Tag {
  std::string name;
  std::map<std::string, std::string> attrs;
  bool Has(const std::string& a) const { return attrs.count(a) != 0; }
  // Reads without inserting, unlike the map's own operator. A missing attribute gives "<absent>"
  // and a bare one gives "", so comparing with a value also proves that the attribute is there.
  std::string operator[](const std::string& a) const {
    auto it = attrs.find(a);
    return it == attrs.end() ? "<absent>" : it->second;
  }
};

// The start tags of `html` in document order. Attribute values are double-quoted in these
// fragments, so a '>' never appears inside one unescaped.
std::vector<Tag> startTags(const std::string& html) {
  // End tags don't match, because the slash after '<' is not a letter: "<div></div>" yields one
  // tag. Counts of tags are therefore counts of start tags.
  static const std::regex tag(R"(<([a-z]+)([^>]*)>)");
  // The value part is optional so that a bare attribute such as disabled still matches. Its value
  // group is then unmatched and converts to the empty string.
  static const std::regex attr(R"re(([a-zA-Z:-]+)(="([^"]*)")?)re");
  std::vector<Tag> tags;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator();
       ++it) {
    Tag t{(*it)[1], {}};
    // The inner iterator keeps pointers into the text it scans, so the attribute part needs a
    // named string that lives as long as that loop. Passing a temporary would leave the iterator
    // dangling.
    const std::string rest = (*it)[2];
    for (auto a = std::sregex_iterator(rest.begin(), rest.end(), attr); a != std::sregex_iterator();
         ++a) {
      t.attrs[(*a)[1]] = (*a)[3];
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

std::string htmlUnescape(std::string s) {
  // The ampersand entity has to come last. "&amp;lt;" stands for the text "&lt;" and ends as that;
  // if "&amp;" were replaced first, the "&lt;" it leaves would then turn into "<".
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"},    {"&gt;", ">"},   {"&#34;", "\""}, {"&#39;", "'"},
      {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // Each replacement is one character long, so at + 1 resumes just after it and never reads it
    // again: "&amp;amp;" becomes "&amp;" and is not reduced further to "&".
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// Names the route whose row markup is expected. Update rows come without the column div, and
// Create rows differ from the other two in which button carries a type attribute.
enum class Variant { Create, Update, List };

struct Row {
  std::string id, path, pathName;  // path and pathName as the attributes hold them, unescaped
};

// Checks that `html` is exactly a sequence of rows of `variant`, element by element and
// attribute by attribute, and returns them.
std::vector<Row> parseRows(const std::string& html, Variant variant) {
  const std::vector<Tag> tags = startTags(html);
  const std::size_t wrap = variant == Variant::Update ? 1 : 2;  // form, or column div + form
  // The eight tags after the form are the row div, three inputs and four buttons. That makes 9
  // start tags for an Update row and 10 for the others.
  const std::size_t perRow = wrap + 8;
  std::vector<Row> rows;
  // One tag too many or too few shows up here as a remainder. An empty body has no tags and
  // passes, returning no rows. The check can't be an ASSERT, since those need a function returning
  // void.
  EXPECT_EQ(tags.size() % perRow, 0u) << html;
  // Stops before an incomplete last row, so the fixed offsets up to t[8] stay inside the vector
  // even when the count above was wrong.
  for (std::size_t at = 0; at + perRow <= tags.size(); at += perRow) {
    const Tag* t = &tags[at];
    if (variant != Variant::Update) {
      EXPECT_EQ(t->name, "div");
      EXPECT_EQ((*t)["class"], "column");
      // Steps over the column div, so that t is the form in each variant and the offsets below are
      // the same for all three.
      ++t;
    }
    EXPECT_EQ(t->name, "form");
    EXPECT_TRUE(t->attrs.empty());
    const Tag& row = t[1];
    const Tag& idInput = t[2];
    const Tag& pathInput = t[3];
    const Tag& nameInput = t[4];
    const Tag& edit = t[5];
    const Tag& annuler = t[6];
    const Tag& valider = t[7];
    const Tag& del = t[8];
    // The id is read from the row itself, and the other ids, targets and URLs are checked against
    // it. With "7" the row div must be "path-7", the target "#path-7" and the PUT must go to
    // /api/pathDownload/update/7.
    const std::string id = idInput["value"];
    const std::string target = "#path-" + id;
    EXPECT_EQ(row.name, "div");
    EXPECT_EQ(row["id"], "path-" + id);
    EXPECT_EQ(row["class"], "path-update grid is-col-min-1");
    EXPECT_EQ(idInput["class"], "input is-primary cell");
    EXPECT_EQ(idInput["name"], "id");
    EXPECT_TRUE(idInput.Has("disabled"));
    for (const Tag* input : {&pathInput, &nameInput}) {
      EXPECT_EQ(input->name, "input");
      EXPECT_EQ((*input)["class"], "input is-primary fff cell");
      EXPECT_TRUE(input->Has("disabled"));
    }
    EXPECT_EQ(pathInput["name"], "path");
    EXPECT_EQ(nameInput["name"], "pathName");

    EXPECT_EQ(edit.name, "button");
    EXPECT_EQ(edit["class"], "button is-primary is-dark");
    EXPECT_EQ(edit["id"], "btn-path-edit-" + id);
    EXPECT_EQ(edit["hx-trigger"], "click");
    EXPECT_EQ(edit["hx-target"], target);
    EXPECT_EQ(edit["hx-swap"], "outerHTML");
    // No inline handler or style (the pages' Content-Security-Policy refuses them): the page's
    // script reads the data attributes, and Bulma's is-hidden hides the buttons at first.
    EXPECT_EQ(edit["data-edit-path"], id);

    EXPECT_EQ(annuler["class"], "button is-danger is-hidden");
    EXPECT_EQ(annuler["type"], "button");
    EXPECT_EQ(annuler["id"], "btn-path-annuler-" + id);
    EXPECT_EQ(annuler["data-cancel-path"], id);

    EXPECT_EQ(valider["class"], "button is-primary is-dark is-hidden");
    EXPECT_EQ(valider["id"], "btn-path-valider-" + id);
    EXPECT_EQ(valider["hx-put"], "/api/pathDownload/update/" + id);
    EXPECT_EQ(valider["hx-trigger"], "click");
    EXPECT_TRUE(valider.Has("data-check-paths"));
    EXPECT_EQ(valider["hx-target"], target);
    EXPECT_EQ(valider["hx-swap"], "outerHTML");
    // This htmx extension sends the values as a JSON body, the format the update route is tested
    // with below.
    EXPECT_EQ(valider["hx-ext"], "json-enc");
    for (const Tag* tag : {&edit, &annuler, &valider, &del}) {
      EXPECT_FALSE(tag->Has("onclick"));
      EXPECT_FALSE(tag->Has("style"));
    }

    // The variants differ in which of the two buttons is a plain button.
    const bool create = variant == Variant::Create;
    // In HTML a button without a type submits its form, so the absence of the attribute is checked
    // as strictly as its value. On a Create row edit has type="button" and valider has none; on
    // the other rows it is the reverse.
    EXPECT_EQ(edit.Has("type"), create);
    if (create) {
      EXPECT_EQ(edit["type"], "button");
    }
    EXPECT_EQ(valider.Has("type"), !create);
    if (!create) {
      EXPECT_EQ(valider["type"], "button");
    }

    EXPECT_EQ(del["class"], "button is-danger");
    EXPECT_EQ(del["hx-delete"], "/api/pathDownload/delete/" + id);
    EXPECT_EQ(del["hx-trigger"], "click");
    EXPECT_EQ(del["hx-target"], target);
    EXPECT_EQ(del["hx-swap"], "outerHTML");
    EXPECT_EQ(del["hx-confirm"], "Are you sure?");
    // Unescaping happens here, after the markup checks, so tests can compare these two fields
    // directly with the stored text. The id is passed on as it stands in the attribute.
    rows.push_back({id, htmlUnescape(pathInput["value"]), htmlUnescape(nameInput["value"])});
  }
  return rows;
}

// GoogleTest builds a new fixture for each test, so rows added by one test are not seen by
// another. The server and the test hold separate handles on the same database file.
class SavePathsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    authed_ = srv_.Authed();
    auto opened = db::Open((srv_.Dir() / "varnetto_db.db").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the helpers that
    // dereference db_ never run with a null pointer.
    ASSERT_TRUE(opened);
    db_ = std::move(opened).value();
  }

  client::Response send(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& contentType = kJSON) {
    // Works on a copy, so a Content-Type added for one request does not pile up in authed_ for the
    // next. An empty contentType sends no such header at all.
    itest::Headers headers = authed_;
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return srv_.Do(method, target, body, headers);
  }
  client::Response create(const std::string& body) {
    return send("POST", "/api/pathDownload/create", body);
  }
  client::Response list() { return send("GET", "/api/pathDownload/all/", "", ""); }
  // Reads the table directly rather than through the list route, so a wrong answer from the API
  // can't hide a wrong row. Several tests take back() as the row with the highest id and so depend
  // on the order FindAll returns.
  std::vector<models::PathDownload> stored() {
    auto all = db::FindAll<models::PathDownload>(*db_);
    EXPECT_TRUE(all);
    // A failed read has already been recorded as a test failure; the empty vector only lets the
    // caller carry on. Callers that index the result check its size first.
    return all ? *all : std::vector<models::PathDownload>{};
  }
  void clearTable() {
    // ASSERT_TRUE returns from this helper only, so a failed delete marks the test as failed but
    // the test body goes on. The same holds for insert.
    for (const auto& p : stored()) ASSERT_TRUE(db::Delete(*db_, p));
  }
  // Bypasses the API and its checks on the request. An id of 0 means that none is given: two
  // inserts with 0 are expected to make two separate rows.
  void insert(std::int64_t id, const std::string& path, const std::string& name) {
    models::PathDownload p{id, path, name};
    ASSERT_TRUE(db::Create(*db_, p));
  }

  itest::Server srv_;
  itest::Headers authed_;
  // Declared after srv_ and therefore destroyed before it, so the test's database handle is closed
  // while the server object still exists.
  std::unique_ptr<db::Db> db_;
};

TEST_F(SavePathsAPI, ListShowsTheDefaultFoldersAsListRows) {
  const auto response = list();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/html");
  const auto rows = parseRows(response.body, Variant::List);
  // A fresh server already has three rows. Tests that count rows from zero call clearTable first.
  // ASSERT is used because the lines below index the vector.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].path, "upload/Film");
  EXPECT_EQ(rows[1].pathName, "Série");
  EXPECT_EQ(rows[2].path, "upload/Manga");

  // An empty table is a normal answer: status 200, the same content type and an empty body, not an
  // error.
  clearTable();
  const auto empty = list();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.Header("Content-Type"), "text/html");
}

TEST_F(SavePathsAPI, CreateAnswersEveryRowWithTheNewOneLast) {
  clearTable();
  insert(0, "/srv/one", "One");
  insert(0, "/srv/two", "Two");
  const auto response = create(R"({"path":"/srv/three","pathName":"Three"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), kJSON);
  const auto rows = parseRows(response.body, Variant::Create);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].path, "/srv/three");
  EXPECT_EQ(rows[2].pathName, "Three");
  const auto all = stored();
  ASSERT_EQ(all.size(), 3u);
  // Ties the id shown in the answer to the row really stored last, which the path and name alone
  // would not prove.
  EXPECT_EQ(std::to_string(all[2].ID), rows[2].id);
  // One log line, naming the row made and no other.
  const std::string err = srv_.Stderr();
  EXPECT_EQ(err.find("/srv/one"), std::string::npos) << err;
  // The leading space, the braces and the newline fix the end of the log line, so the row has to
  // be logged as id, path and name with nothing after them.
  EXPECT_NE(err.find(" {" + rows[2].id + " /srv/three Three}\n"), std::string::npos) << err;
}

TEST_F(SavePathsAPI, CreateTakesAnIDAndChecksNothingElse) {
  // Member names match whatever their case: "PATH" and "pathname" both reach their fields. Empty
  // values are accepted.
  EXPECT_EQ(create(R"({"ID":42,"PATH":"","pathname":""})").status, 200);
  auto all = stored();
  ASSERT_EQ(all.back().ID, 42);
  EXPECT_EQ(all.back().Path, "");
  EXPECT_EQ(create(R"({"Path":"/does/not/exist"})").status, 200);
  all = stored();
  // With no id in the request the new row gets the highest one plus one, here 42 + 1. The missing
  // pathName is stored as the empty string, and the folder need not exist.
  EXPECT_EQ(all.back().ID, 43);
  EXPECT_EQ(all.back().PathName, "");
  // The largest id every client reads exactly; the next create counts on from it.
  EXPECT_EQ(create(R"({"ID":9007199254740991,"path":"/srv/top"})").status, 200);
  EXPECT_EQ(create(R"({"path":"/srv/next"})").status, 200);
  all = stored();
  // The limit applies to ids sent by a client, not to assigned ones: counting on from
  // 9007199254740991 gives 9007199254740992, a value the create route refuses when a request
  // supplies it.
  EXPECT_EQ(all.back().ID, 9007199254740992);
  EXPECT_EQ(all.back().Path, "/srv/next");
}

TEST_F(SavePathsAPI, UpdateAnswersTheUpdateRow) {
  insert(7, "/srv/seven", "Seven");
  // "007" names row 7: the database compares the text with the integer id as a number.
  const auto response = send("PUT", "/api/pathDownload/update/007", R"({"path":"/srv/new"})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), kJSON);
  const auto rows = parseRows(response.body, Variant::Update);
  ASSERT_EQ(rows.size(), 1u);
  // The answer shows the id of the stored row, "7", and not the "007" written in the URL.
  EXPECT_EQ(rows[0].id, "7");
  EXPECT_EQ(rows[0].path, "/srv/new");
  EXPECT_EQ(rows[0].pathName, "");  // a missing member empties its field
  // Looks at the database as well, since the returned row alone would not show that the emptied
  // name was saved.
  const auto row = db::First<models::PathDownload>(*db_, "id = ?", {db::Value(std::int64_t{7})});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Path, "/srv/new");
  EXPECT_EQ(row->PathName, "");
}

TEST_F(SavePathsAPI, DeleteAnswersTheNoticeOnce) {
  insert(9, "/srv/nine", "Nine");
  auto response = send("DELETE", "/api/pathDownload/delete/9");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), kJSON);
  const auto tags = startTags(response.body);
  // Only start tags are counted, so the notice is one div holding one button. The closing tag is
  // looked for separately below, because startTags ignores it.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].name, "div");
  EXPECT_EQ(tags[0]["class"], "notification is-primary");
  EXPECT_EQ(tags[0]["id"], "notificationPath");
  EXPECT_FALSE(tags[0].Has("style"));
  EXPECT_EQ(tags[1].name, "button");
  EXPECT_EQ(tags[1]["class"], "delete");
  EXPECT_EQ(tags[1]["type"], "button");
  EXPECT_EQ(tags[1]["data-hide"], "notificationPath");
  EXPECT_FALSE(tags[1].Has("onclick"));
  EXPECT_NE(response.body.find("</button>"), std::string::npos);
  EXPECT_NE(response.body.find("Delete ok"), std::string::npos);
  EXPECT_FALSE(db::First<models::PathDownload>(*db_, "id = ?", {db::Value(std::int64_t{9})}));

  // The second request finds no row, so deleting is not silently repeated: it answers 404 with the
  // error text.
  response = send("DELETE", "/api/pathDownload/delete/9");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "{\"error\": \"Path not found\"}\n");
}

TEST_F(SavePathsAPI, ErrorsArePlainTextAndChangeNothing) {
  insert(5, "/srv/five", "Five");
  const std::string badJSON = "{\"error\": \"Invalid JSON format\"}\n";
  const std::string notFound = "{\"error\": \"Path not found\"}\n";
  struct Case {
    std::string method, target, body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/api/pathDownload/create", "not json", 400, badJSON},
      {"POST", "/api/pathDownload/create", "", 400, badJSON},
      {"POST", "/api/pathDownload/create", R"({"Path":5})", 400, badJSON},
      // Ids are never reused: the engine's largest would leave none for the next create.
      {"POST", "/api/pathDownload/create", R"({"ID":9223372036854775807,"path":"/x"})", 400,
       badJSON},
      {"POST", "/api/pathDownload/create", R"({"ID":9007199254740992,"path":"/x"})", 400, badJSON},
      {"POST", "/api/pathDownload/create", R"({"ID":-1,"path":"/x"})", 400, badJSON},
      {"PUT", "/api/pathDownload/update/5", "{", 400, badJSON},
      // The id input of a row is never sent: an id given as a string is refused.
      {"PUT", "/api/pathDownload/update/5", R"({"ID":"5","path":"/x"})", 400, badJSON},
      {"PUT", "/api/pathDownload/update/404", R"({"path":"/x"})", 404, notFound},
      {"PUT", "/api/pathDownload/update/abc", R"({"path":"/x"})", 404, notFound},
      {"DELETE", "/api/pathDownload/delete/404", "", 404, notFound},
      {"DELETE", "/api/pathDownload/delete/abc", "", 404, notFound},
  };
  // Taken after the insert, so row 5 is part of the state that each refused request must leave
  // untouched.
  const auto before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const auto response = send(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(response.Header("Content-Type"), kPlain);
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
    const auto after = stored();
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // vectors.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].Path, before[i].Path);
      EXPECT_EQ(after[i].PathName, before[i].PathName);
    }
  }
  // The refused ids used up nothing: a create after them gets the next id.
  EXPECT_EQ(create(R"({"path":"/srv/after"})").status, 200);
  EXPECT_EQ(stored().back().ID, before.back().ID + 1);
}

TEST_F(SavePathsAPI, MarkupInValuesIsEscapedAndRoundTrips) {
  const std::string path = R"(/srv/a "quoted" <b> & 'single')";
  const std::string name = R"(<script>alert("x")</script>)";
  clearTable();
  // These are raw strings, so each \" reaches the server as a JSON escape and is decoded there.
  // The decoded values equal path and name above.
  const auto created = create(R"({"path":"/srv/a \"quoted\" <b> & 'single'",)"
                              R"("pathName":"<script>alert(\"x\")</script>"})");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.body.find("<script>"), std::string::npos);
  // An unescaped quote before this word would end the value attribute early and let the rest be
  // read as further attributes.
  EXPECT_EQ(created.body.find("\"quoted"), std::string::npos);
  auto rows = parseRows(created.body, Variant::Create);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, path);
  EXPECT_EQ(rows[0].pathName, name);

  // What the page shows is what it sends back: submitting the row's values changes nothing.
  const std::string body = R"({"path":"/srv/a \"quoted\" <b> & 'single'",)"
                           R"("pathName":"<script>alert(\"x\")</script>"})";
  const auto updated = send("PUT", "/api/pathDownload/update/" + rows[0].id, body);
  ASSERT_EQ(updated.status, 200);
  rows = parseRows(updated.body, Variant::Update);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, path);
  const auto all = stored();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Path, path);
  EXPECT_EQ(all[0].PathName, name);
  // The list route renders the same row a third way, so all three kinds of row are checked with
  // these values.
  rows = parseRows(list().body, Variant::List);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pathName, name);
}

TEST_F(SavePathsAPI, ClientTextCannotStartALogLineOfItsOwn) {
  clearTable();
  const std::string forged = "2001/01/01 00:00:00 forged";
  ASSERT_EQ(create(R"({"ID":9,"path":"/srv/x\n)" + forged + R"(","pathName":"n\r\u0002"})").status,
            200);
  const std::string err = srv_.Stderr();
  EXPECT_EQ(err.find("\n" + forged), std::string::npos);
  EXPECT_EQ(err.find('\r'), std::string::npos);
  // The control characters must appear in the log as visible text: a newline as \n, a carriage
  // return as \r and the byte 2 as \x02. The whole row then stays on one line.
  EXPECT_NE(err.find(" {9 /srv/x\\n" + forged + " n\\r\\x02}\n"), std::string::npos);
}

// The dashboard keeps the save paths it listed between visits, yet shows a path added, renamed
// or removed through the API at the very next visit.
TEST_F(SavePathsAPI, TheDashboardShowsEachChangeAtTheNextVisit) {
  const auto dashboard = [this] { return send("GET", "/dashboard", "", "").body; };
  const std::string first = dashboard();
  EXPECT_NE(first.find("upload/Film"), std::string::npos) << first;
  EXPECT_EQ(first.find("/srv/added"), std::string::npos);
  // A second visit with no change in between must give the identical page, whether or not the list
  // was kept.
  EXPECT_EQ(dashboard(), first);

  // Each kind of change is followed by a single visit, so a list kept from the visit before would
  // fail the very next check.
  ASSERT_EQ(create(R"({"ID":70,"path":"/srv/added","pathName":"Ajouté"})").status, 200);
  EXPECT_NE(dashboard().find("/srv/added"), std::string::npos);
  ASSERT_EQ(send("PUT", "/api/pathDownload/update/70", R"({"path":"/srv/renamed"})").status, 200);
  const std::string renamed = dashboard();
  EXPECT_EQ(renamed.find("/srv/added"), std::string::npos);
  EXPECT_NE(renamed.find("/srv/renamed"), std::string::npos);
  ASSERT_EQ(send("DELETE", "/api/pathDownload/delete/70").status, 200);
  EXPECT_EQ(dashboard().find("/srv/renamed"), std::string::npos);
}

TEST(SavePathsGuard, EveryRouteNeedsASession) {
  // Authed is never called here, so the requests carry no session.
  itest::Server srv;
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/pathDownload/create"},
                                                        {"PUT", "/api/pathDownload/update/1"},
                                                        {"DELETE", "/api/pathDownload/delete/1"},
                                                        {"GET", "/api/pathDownload/all/"},
                                                        {"POST", "/validate-path"},
                                                        {"GET", "/validate-path"}}) {
    SCOPED_TRACE(method + " " + target);
    const std::string body = method == "GET" ? "" : "{}";
    // The session is checked before anything else about the request: GET /validate-path answers
    // 401 here, while the same request with a session answers 405 in RequestShapes.
    EXPECT_EQ(srv.Do(method, target, body, {{"Content-Type", kJSON}}).status, 401);
  }
}

// A working directory holding one of each kind of entry the validation judges.
class ValidatePath : public ::testing::Test {
 protected:
  void SetUp() override {
    authed_ = srv_.Authed();
    const fs::path d = srv_.Dir() / "zoo";
    fs::create_directories(d / "dir");
    std::ofstream(d / "file.txt") << "x";
    fs::create_directory_symlink(d / "dir", d / "link-to-dir");
    // The target "gone" is never created, so the link exists but following it fails.
    fs::create_symlink(d / "gone", d / "dangling");
    // std::filesystem has no call that makes a named pipe, hence the POSIX function.
    ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
    // Gives RequestShapes a real directory whose name holds a character that the JSON answer
    // writes as an escape.
    fs::create_directories(d / "a<b");
  }
  // Only joins text and never touches the disk, so it also serves for names that don't exist.
  std::string zoo(const std::string& name) const { return (srv_.Dir() / "zoo" / name).string(); }
  client::Response validate(const std::string& body, const std::string& method = "POST") {
    itest::Headers headers = authed_;
    headers.emplace_back("Content-Type", kJSON);
    return srv_.Do(method, "/validate-path", body, headers);
  }

  itest::Server srv_;
  itest::Headers authed_;
};

TEST_F(ValidatePath, JudgesEachKindOfPath) {
  struct Case {
    std::string path;
    long status;
    std::string error;  // "" for a valid path
  };
  // A regular file is used as if it were a directory. The lookup then fails for another reason
  // than a missing entry, so the expected message differs from "path does not exist".
  const std::string notDir = zoo("file.txt/inside");
  const Case cases[] = {
      {zoo("dir"), 200, ""},
      {zoo("file.txt"), 200, ""},
      {zoo("link-to-dir"), 200, ""},
      {"zoo/dir", 200, ""},  // relative to the server's working directory
      {zoo("missing"), 400, "path does not exist"},
      {zoo("dangling"), 400, "path does not exist"},
      {zoo("pipe"), 400, "path is neither a file nor a directory"},
      {notDir, 400, "unable to access path: stat " + notDir + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is pasted into the JSON unescaped, so the cases here must not contain quotes or
    // backslashes.
    const auto response = validate(R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Content-Type"), kJSON);
    // The members come in alphabetical order and the path is echoed as it was sent: "zoo/dir"
    // comes back relative, not resolved.
    const std::string expected = c.error.empty()
                                     ? R"({"path":")" + c.path + R"(","status":"valid"})" + "\n"
                                     : R"({"error":")" + c.error + R"(","path":")" + c.path +
                                           R"(","status":"invalid"})" + "\n";
    EXPECT_EQ(response.body, expected);
  }
}

TEST_F(ValidatePath, RequestShapes) {
  struct Case {
    std::string method, body;
    long status;
    std::string answer, contentType;
  };
  const std::string lt = zoo("a<b");
  const std::string ltEscaped = zoo("a\\u003cb");
  // The method is judged before the body, so a PUT with a valid path still gets 405. A body that
  // can't be decoded is answered in plain text, while "{}" decodes to an empty path and gets the
  // JSON verdict. Unknown members are ignored.
  const Case cases[] = {
      {"GET", "", 405, "Invalid request method\n", kPlain},
      {"PUT", R"({"path":"/"})", 405, "Invalid request method\n", kPlain},
      {"POST", "not json", 400, "Invalid request body\n", kPlain},
      {"POST", "", 400, "Invalid request body\n", kPlain},
      {"POST", R"({"path":5})", 400, "Invalid request body\n", kPlain},
      {"POST", "{}", 400, "{\"error\":\"path is empty\",\"path\":\"\",\"status\":\"invalid\"}\n",
       kJSON},
      {"POST", R"({"PATH":"/","other":1})", 200, "{\"path\":\"/\",\"status\":\"valid\"}\n", kJSON},
      {"POST", R"({"path":")" + lt + R"("})", 200,
       "{\"path\":\"" + ltEscaped + "\",\"status\":\"valid\"}\n", kJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    const auto response = validate(c.body, c.method);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(response.Header("Content-Type"), c.contentType);
  }
}

// The folder of a save path added before it existed is created on request; only stored paths
// are ever created, and a failure says why.
TEST_F(SavePathsAPI, CreatesTheFolderOfAStoredPath) {
  namespace fs = std::filesystem;
  // None of this path's folders is made by the test, so the request has to create the missing
  // parents too.
  insert(10, "media/nouveau/films", "Nouveau");
  insert(11, "", "Vide");
  const fs::path blocker = srv_.Dir() / "un-fichier";
  std::ofstream(blocker) << "x";
  insert(12, "un-fichier/dessous", "Sous un fichier");
  // A single name of 300 characters exceeds the 255-byte limit of common Linux file systems, so
  // creating it fails even though the parent folder can be made.
  insert(13, "media/" + std::string(300, 'n'), "Nom trop long");
  const fs::path made = srv_.Dir() / "media" / "nouveau" / "films";
  // Without this, a folder already present would let the later is_directory check pass for
  // nothing.
  ASSERT_FALSE(fs::exists(made));

  const auto first = send("POST", "/api/pathDownload/folder/10", "", "");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"path\":\"media/nouveau/films\",\"status\":\"created\"}\n");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_NE(srv_.Stderr().find("Dossier créé : media/nouveau/films"), std::string::npos);
  // Repeating the request is not an error; only the status member changes, from "created" to
  // "exists".
  EXPECT_EQ(send("POST", "/api/pathDownload/folder/10", "", "").body,
            "{\"path\":\"media/nouveau/films\",\"status\":\"exists\"}\n");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The answers have two shapes: the 404 and 400 ones hold only an error, while a failure of the
  // file system gives 500 and repeats its cause in a separate reason member.
  const Case cases[] = {
      {"/api/pathDownload/folder/999", 404, "{\"error\": \"Path not found\"}\n"},
      {"/api/pathDownload/folder/abc", 404, "{\"error\": \"Path not found\"}\n"},
      {"/api/pathDownload/folder/11", 400, "{\"error\": \"Chemin vide\"}\n"},
      {"/api/pathDownload/folder/12", 500,
       "{\"error\":\"Dossier impossible à créer : une partie du chemin est un fichier, pas un "
       "dossier\",\"reason\":\"une partie du chemin est un fichier, pas un dossier\"}\n"},
      {"/api/pathDownload/folder/13", 500,
       "{\"error\":\"Dossier impossible à créer : le chemin, ou l’un de ses noms, est trop "
       "long\",\"reason\":\"le chemin, ou l’un de ses noms, est trop long\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = send("POST", c.target, "", "");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(send("GET", "/api/pathDownload/folder/10", "", "").status, 404);  // POST only
  // Calls the server directly because send would add the session headers. This route is not in the
  // SavePathsGuard list, so its session check is tested here.
  EXPECT_EQ(srv_.Do("POST", "/api/pathDownload/folder/10", "", {}).status, 401);
}

}  // namespace
