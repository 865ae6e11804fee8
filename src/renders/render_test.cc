/*
 * Checks page rendering end to end against template files on disk, comparing whole answers byte
 * for byte. Each test fills a temporary directory of its own, renders from it into a recorder and
 * reads back status, body and content type, so no test depends on the templates or the order of
 * another. Most renders go through one helper that can also play the server's two steps, event
 * loop first and handler thread second. Other tests rewrite or replace files between renders or
 * render from several threads, to pin down when a kept page may be reused. The last ones call the
 * block splitter and the file reader directly.
 */
#include "renders/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/recorder.h"
#include "renders/render_internal.h"

namespace renders {
namespace {

namespace fs = std::filesystem;

// A fresh template directory, removed again at the end of the test.
class TemplateDir {
 public:
  // mkdtemp replaces the six X's in place, so the pattern must be a writable, terminated buffer,
  // and the pointer it returns points into that buffer. The path is therefore copied into root_
  // before the string goes out of scope.
  TemplateDir() {
    std::string pattern = (fs::temp_directory_path() / "renders-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    fs::create_directory(root_ / "templates");
  }
  ~TemplateDir() {
    // The overload taking an error code does not report a failed removal by throwing, which would
    // end the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // The object owns its directory: a second copy would delete it while the first still uses it.
  TemplateDir(const TemplateDir&) = delete;
  TemplateDir& operator=(const TemplateDir&) = delete;

  void Write(const std::string& file, const std::string& text) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and the next render sees all of it. Truncating rewrites an existing file in place, which
    // keeps its inode; tests that need a new inode rename a file instead.
    std::ofstream(root_ / "templates" / file, std::ios::binary | std::ios::trunc) << text;
  }
  // The trailing slash is required, since Render puts the file name straight after the directory.
  std::string Dir() const { return (root_ / "templates").string() + "/"; }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
};

// The tags of head, nav and foot stand alone on their lines and take those lines with them, so the
// head block is exactly its two HTML lines. The nav block uses brand, which is defined after it,
// so a page that uses nav also needs a partial found from within another one.
constexpr const char* kHead =
    "{{! Sub-templates are top-level blocks; text outside them is never output. }}\n"
    "This line is outside every block.\n"
    "{{$head}}\n"
    "<!DOCTYPE html>\n"
    "<html><head><title>{{Title}}</title></head>\n"
    "{{/head}}\n"
    "{{$nav}}\n"
    "<nav>{{> brand}}</nav>\n"
    "{{/nav}}\n"
    "{{$brand}}varnetto{{/brand}}\n"
    "{{$foot}}\n"
    "</html>\n"
    "{{/foot}}\n";

struct Answer {
  int status;
  std::string body;
  std::string contentType;
  // Last and defaulted, so that an answer given at the first attempt can be built from three
  // values.
  bool handedOver = false;
};

// A render on a handler thread or, `onLoop`, as the server answers a request tried on its event
// loop: there first, then on a handler thread when the loop hands it over.
Answer render(const TemplateDir& dir, const std::string& name, const Data& data, bool withHead,
              bool onLoop = false) {
  http::ResponseRecorder tried;
  tried.onLoop = onLoop;
  internal::Render(tried, dir.Dir(), name, data, withHead);
  // Without a hand-over the first attempt is the final answer, including the case where onLoop is
  // false and only one render is made.
  if (!tried.handedOver) return {tried.Status(), tried.body, tried.Header().Get("Content-Type")};
  // The second attempt gets a new recorder, so the body returned holds only what the handler
  // thread's render wrote.
  http::ResponseRecorder w;
  internal::Render(w, dir.Dir(), name, data, withHead);
  return {w.Status(), w.body, w.Header().Get("Content-Type"), true};
}

// A partial tag alone on its line does not swallow its line feed, unlike a block tag. The head
// block ends in a line feed and the page adds the one after {{> head}}, hence the empty line
// before <body>; nav and foot leave one in the same way.
TEST(Render, FullPageJoinsHeadAndPage) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", kHead);
  dir.Write("login.pages.tmpl", "{{> head}}\n<body>{{> nav}}\n<p>hi</p>\n</body>\n{{> foot}}\n");
  const Answer a = render(dir, "login", Map({{"Title", Data("Login")}}), true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "");  // left to the server's sniffing
  EXPECT_EQ(a.body,
            "<!DOCTYPE html>\n"
            "<html><head><title>Login</title></head>\n"
            "\n"
            "<body><nav>varnetto</nav>\n"
            "\n"
            "<p>hi</p>\n"
            "</body>\n"
            "</html>\n"
            "\n");
}

// Each case gets a new directory, so a file given as nullptr really is absent. The message names
// the file in which the offending tag stands: an unknown "head" used by the page names the page,
// an unknown "menu" used inside the head block names the head file.
TEST(Render, FailuresAnswer500NamingTheCause) {
  struct Case {
    const char* what;
    const char* head;  // nullptr: no head file
    const char* page;  // nullptr: no page file
    bool withHead;
    std::string message;  // the body but its final line feed; %DIR% is the template folder
  };
  // Positions count characters from the start of the file, not of the block: {{$head}} is 9 long,
  // so the stray {{/a}} after it is at 9, and {{#x}} is 6 long, so the block inside it is at 6.
  // Several cases use the page "x", which has no partial at all: a malformed head file is refused
  // even when the page uses nothing from it.
  const Case cases[] = {
      {"missing head file", nullptr, "{{> head}}", true,
       "open %DIR%head.pages.tmpl: no such file or directory"},
      {"missing page file", kHead, nullptr, true,
       "open %DIR%page.pages.tmpl: no such file or directory"},
      {"page needing the head rendered alone", kHead, "{{> head}}<p>x</p>", false,
       "template: page.pages.tmpl: no such template \"head\""},
      {"undefined sub-template in the head file", "{{$head}}{{> menu}}{{/head}}", "{{> head}}",
       true, "template: head.pages.tmpl: no such template \"menu\""},
      {"unclosed section in the page", kHead, "{{#paths}}<li>", true,
       "template: page.pages.tmpl: Unclosed section \"paths\" at 0"},
      {"unclosed tag in the page", kHead, "<p>{{oops", true,
       "template: page.pages.tmpl: Unclosed tag at 3"},
      {"parse error inside a block", "{{$head}}{{#a}}{{/head}}", "x", true,
       "template: head.pages.tmpl: Unclosed block \"head\" at 0"},
      {"unbalanced section inside a block", "{{$head}}{{/a}}{{/head}}", "x", true,
       "template: head.pages.tmpl: Unopened section \"a\" at 9 inside block \"head\""},
      {"unclosed block", "{{$head}}<p>", "{{> head}}", true,
       "template: head.pages.tmpl: Unclosed block \"head\" at 0"},
      {"a block that includes itself", "{{$a}}{{> b}}{{/a}}{{$b}}{{> a}}{{/b}}", "{{> a}}", true,
       "template: head.pages.tmpl: template \"a\" includes itself"},
      {"block defined twice in one file", "{{$a}}1{{/a}}{{$a}}2{{/a}}", "x", true,
       "template: head.pages.tmpl: block \"a\" is defined twice"},
      {"block inside a section", kHead, "{{#x}}{{$a}}1{{/a}}{{/x}}", true,
       "template: page.pages.tmpl: block \"a\" at 6 is inside a section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateDir dir;
    if (c.head != nullptr) dir.Write("head.pages.tmpl", c.head);
    if (c.page != nullptr) dir.Write("page.pages.tmpl", c.page);
    std::string expected = c.message;
    // Only the messages about missing files carry the placeholder, because the directory's name is
    // not known until it is made; 5 is the length of %DIR%.
    if (const auto at = expected.find("%DIR%"); at != std::string::npos) {
      expected.replace(at, 5, dir.Dir());
    }
    const Answer a = render(dir, "page", NoData(), c.withHead);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, expected + "\n");
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  }
}

// The two texts differ in length (16 and 17 characters), so the file's size alone tells the
// versions apart, even if both writes got the same modification time.
TEST(Render, TemplateEditTakesEffectOnTheNextCall) {
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "tried on the loop" : "on a handler thread");
    TemplateDir dir;
    dir.Write("library.pages.tmpl", "<div>first</div>");
    EXPECT_EQ(render(dir, "library", NoData(), false, onLoop).body, "<div>first</div>");
    dir.Write("library.pages.tmpl", "<div>second</div>");
    EXPECT_EQ(render(dir, "library", NoData(), false, onLoop).body, "<div>second</div>");
  }
}

// On an event loop only a page already kept under its files' stamps is rendered: the first
// render, one after an edit and a failure are handed over, and the handler thread's render
// answers (and keeps the page for the loop's next one).
TEST(Render, OnTheLoopOnlyAKeptPageIsRendered) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", kHead);
  dir.Write("page.pages.tmpl", "{{> head}}<p>{{Title}}</p>{{> foot}}");
  const Data data = Map({{"Title", Data("one")}});
  const std::string one =
      "<!DOCTYPE html>\n<html><head><title>one</title></head>\n<p>one</p></html>\n";
  // Nothing is kept yet, so the loop hands over, and the handler thread's render inside the helper
  // keeps the page for the next call.
  const Answer first = render(dir, "page", data, true, true);
  EXPECT_TRUE(first.handedOver);
  EXPECT_EQ(first.body, one);
  const Answer kept = render(dir, "page", data, true, true);
  EXPECT_FALSE(kept.handedOver);
  EXPECT_EQ(kept.body, one);
  EXPECT_EQ(kept.status, first.status);
  // The added line feed lies outside every block and so cannot change the output, but it changes
  // the head file's size. That alone must make the kept page stale, although the page file is
  // untouched.
  dir.Write("head.pages.tmpl", std::string(kHead) + "\n");  // the head file changes
  // This call does two jobs: it shows the hand-over after the edit, and its second render keeps
  // the new version, without which the next expectation would fail.
  EXPECT_TRUE(render(dir, "page", data, true, true).handedOver);
  EXPECT_FALSE(render(dir, "page", data, true, true).handedOver);
  // A missing file is not answered on the loop either: the 500 comes from the handler thread's
  // render.
  const Answer missing = render(dir, "nothing", data, true, true);
  EXPECT_TRUE(missing.handedOver);
  EXPECT_EQ(missing.status, 500);
}

// An edit that keeps the size still counts: a new modification time makes a new stamp, and so
// does a file put in place by rename (a new inode), as editors and deployments do.
TEST(Render, SameSizeEditsAndReplacedFilesTakeEffectToo) {
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "tried on the loop" : "on a handler thread");
    TemplateDir dir;
    const fs::path file = dir.Root() / "templates" / "frag.pages.tmpl";
    dir.Write("frag.pages.tmpl", "<b>one</b>");
    EXPECT_EQ(render(dir, "frag", NoData(), false, onLoop).body, "<b>one</b>");
    // Path, inode and size stay the same across this rewrite. The time is set explicitly to one
    // millisecond later because two quick writes may otherwise get the same time from the file
    // system.
    const auto before = fs::last_write_time(file);
    dir.Write("frag.pages.tmpl", "<b>two</b>");
    fs::last_write_time(file, before + std::chrono::milliseconds(1));
    EXPECT_EQ(render(dir, "frag", NoData(), false, onLoop).body, "<b>two</b>");

    dir.Write("next.tmp", "<b>six</b>");
    // The replacement has the same size and is given the same modification time, which a rename
    // preserves. Both files exist at once, so their inodes must differ, and the inode is the only
    // thing left to reveal the change.
    fs::last_write_time(dir.Root() / "templates" / "next.tmp", fs::last_write_time(file));
    fs::rename(dir.Root() / "templates" / "next.tmp", file);
    EXPECT_EQ(render(dir, "frag", NoData(), false, onLoop).body, "<b>six</b>");
  }
}

// Set-delimiter tags inside a sub-template render as the engine renders them, on the first call
// and on later ones (which reuse the parsed page).
TEST(Render, DelimitersSetInsideASubTemplate) {
  TemplateDir dir;
  // The block switches to <% %> and back again before {{/x}}; without the switch back, the closing
  // tag would not be recognised. The v inside the block and the one outside it both give A.
  dir.Write("frag.pages.tmpl", "{{$x}}{{=<% %>=}}[<%v%>]<%={{ }}=%>{{/x}}{{> x}}({{v}})");
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(render(dir, "frag", Map({{"v", Data("A")}}), false).body, "[A](A)");
  }
}

// Renders of one page from several threads at once, each with its own data.
TEST(Render, ConcurrentRendersOfOnePageKeepTheirOwnData) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", kHead);
  dir.Write("page.pages.tmpl", "{{> head}}<p>{{Title}}</p>{{> foot}}");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; everything else
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string title = std::to_string(t) + "-" + std::to_string(i);
        const Answer a = render(dir, "page", Map({{"Title", Data(title)}}), true);
        // The search includes both tags, so that title "1-1" is not mistaken for "1-10".
        // Mismatches are only counted here and checked once after the join.
        if (a.body.find("<p>" + title + "</p>") == std::string::npos) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// A page replaced while other threads render it: the next render after each replacement shows
// the new text, and every render shows one whole version, never a mix (the old page stays alive
// for the renders still using it).
TEST(Render, PageReplacedDuringConcurrentRendersIsSeenByTheNextRender) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", kHead);
  // The page mixes a partial, a variable and a list section, so that a body put together from two
  // versions would match none of the expected texts.
  const auto version = [](int v) {
    return "{{> head}}<p>v" + std::to_string(v) + " {{Title}}</p>\n{{#rows}}<i>{{.}}</i>{{/rows}}";
  };
  const auto expected = [](int v, const std::string& title) {
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<p>v" +
           std::to_string(v) + " " + title + "</p>\n<i>a</i><i>b</i>";
  };
  const auto put = [&](int v) {  // as a deployment does: a new file renamed over the old one
    dir.Write("next.tmp", version(v));
    // A rename swaps the file in one step, so a reader opens either the old file or the new one.
    // Rewriting the page in place would let the other threads read it empty or half written.
    fs::rename(dir.Root() / "templates" / "next.tmp", dir.Root() / "templates" / "page.pages.tmpl");
  };
  const auto data = [](const std::string& title) {
    Data rows(Data::type::list);
    rows.push_back(Data("a"));
    rows.push_back(Data("b"));
    return Map({{"Title", Data(title)}, {"rows", rows}});
  };
  constexpr int kVersions = 20;
  // The first version must be there before the threads start, or their first renders would answer
  // 500 and count as wrong.
  put(0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string title = "t" + std::to_string(t);
      while (!done) {
        const std::string body = render(dir, "page", data(title), true).body;
        bool known = false;
        // A rendering thread cannot know which version is current, so any of the 21 is accepted as
        // long as the whole body matches it.
        for (int v = 0; v <= kVersions && !known; ++v) known = body == expected(v, title);
        if (!known) ++wrong;
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    put(v);
    // The replacing thread does know the current version, so here exactly that one is required. A
    // failed EXPECT lets the test go on, so the line that stops the threads is still reached.
    EXPECT_EQ(render(dir, "page", data("main"), true).body, expected(v, "main"));
  }
  // Must come before the joins, since the threads loop until they see it.
  done = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// The value stands in an attribute and in text, and both get the same escaping: the double quote
// becomes &quot; and so cannot end the attribute.
TEST(Render, ValuesAreEscapedForHTML) {
  TemplateDir dir;
  dir.Write("frag.pages.tmpl", "<p title=\"{{v}}\">{{v}}</p>");
  const Answer a = render(dir, "frag", Map({{"v", Data("<b>\"Tom\" & 'Jerry'</b>")}}), false);
  const std::string escaped = "&lt;b&gt;&quot;Tom&quot; &amp; &apos;Jerry&apos;&lt;/b&gt;";
  EXPECT_EQ(a.body, "<p title=\"" + escaped + "\">" + escaped + "</p>");
}

// With no keys, the section gives nothing, the inverted section is shown and the variable gives an
// empty string, hence the bare [].
TEST(Render, NoDataTreatsEveryKeyAsAbsent) {
  TemplateDir dir;
  dir.Write("frag.pages.tmpl",
            "<ul>{{#jobs}}<li>{{ID}}</li>{{/jobs}}</ul>{{^jobs}}<p>none</p>{{/jobs}}[{{Title}}]");
  const Answer a = render(dir, "frag", NoData(), false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<ul></ul><p>none</p>[]");
}

// The viewer's keys lie beneath the page's data, in the compiled render and in the engine's
// (a page with a partial), inside sections too; the data's own keys win, an inner scope counts
// until it ends, and another thread sees none of them.
TEST(Render, TheViewersKeysLieBeneathThePagesOwnOnItsThreadOnly) {
  TemplateDir dir;
  const std::string body =
      "{{#admin}}A{{/admin}}{{^admin}}M{{/admin}}[{{who}}]{{#rows}}<{{#admin}}x{{/admin}}>{{/"
      "rows}}";
  dir.Write("frag.pages.tmpl", body);
  dir.Write("bare.pages.tmpl", "{{#admin}}A{{/admin}}{{^admin}}M{{/admin}}");
  dir.Write("head.pages.tmpl", "{{$nav}}{{#admin}}<a>users</a>{{/admin}}{{/nav}}");
  dir.Write("page.pages.tmpl", "{{> nav}}|" + body);
  Data rows(Data::type::list);
  // The record has neither "admin" nor "who", so the test on admin inside the rows section has to
  // look past the record and the page's data to the viewer's keys.
  rows.push_back(Map({{"n", Data("1")}}));
  const Data data = Map({{"who", Data("page")}, {"rows", rows}});
  // One string holds three renders: a fragment with data, a fragment with none, and a full page
  // whose head file also tests the viewer's key.
  auto bodies = [&] {
    return render(dir, "frag", data, false).body + " " + render(dir, "bare", NoData(), false).body +
           " " + render(dir, "page", data, true).body;
  };
  EXPECT_EQ(bodies(), "M[page]<> M |M[page]<>");
  {
    // "who" is in both maps and must still read "page", while "admin" is only in the viewer's.
    const ForViewer viewer(Map({{"admin", Data(true)}, {"who", Data("viewer")}}));
    EXPECT_EQ(bodies(), "A[page]<x> A <a>users</a>|A[page]<x>");
    {
      // A false value in the inner scope hides the outer true one.
      const ForViewer inner(Map({{"admin", Data(false)}}));
      EXPECT_EQ(bodies(), "M[page]<> M |M[page]<>");
    }
    EXPECT_EQ(bodies(), "A[page]<x> A <a>users</a>|A[page]<x>");
    std::string elsewhere;
    // The thread is started and joined while the outer scope is still alive, so only its being
    // another thread can explain the missing keys.
    std::thread([&] { elsewhere = bodies(); }).join();
    EXPECT_EQ(elsewhere, "M[page]<> M |M[page]<>");
  }
  EXPECT_EQ(bodies(), "M[page]<> M |M[page]<>");
}

// The title is used by the head file's own block, not by the page, so the override must reach
// partials inside the head. The page's block keeps the line feed after "mine" but loses its tag
// lines, which gives <title>mine, a line feed and then </title>.
TEST(Render, PageBlocksJoinTheSetAndOverrideTheHead) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl",
            "{{$title}}default{{/title}}{{$head}}<title>{{> title}}</title>{{/head}}");
  dir.Write("page.pages.tmpl", "{{> head}}\n{{$title}}\nmine\n{{/title}}\n<main></main>");
  EXPECT_EQ(render(dir, "page", NoData(), true).body, "<title>mine\n</title>\n<main></main>");
}

// As a fragment, the empty head and nav blocks stand in for the missing ones and render as
// nothing. With the head file present, the same empty blocks give way to its real ones.
TEST(Render, EmptyPageBlocksFillInOnlyForMissingOnes) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", kHead);
  dir.Write("both.pages.tmpl",
            "{{$head}}{{/head}}\n{{$nav}}\n{{/nav}}\n{{> head}}<div>jobs</div>{{> nav}}");
  EXPECT_EQ(render(dir, "both", NoData(), false).body, "<div>jobs</div>");
  EXPECT_EQ(
      render(dir, "both", Map({{"Title", Data("T")}}), true).body,
      "<!DOCTYPE html>\n<html><head><title>T</title></head>\n<div>jobs</div><nav>varnetto</nav>\n");
}

TEST(Render, ExecutionFailureKeepsWhatWasSent) {
  TemplateDir dir;
  // A lambda that takes a renderer is refused for a plain variable only when the tag is executed,
  // so the template itself parses and the failure comes in the middle of rendering.
  const Data bad = Map(
      {{"bad", Data(kainjow::mustache::lambda2(
                   [](const std::string&, const kainjow::mustache::renderer&) { return ""; }))}});
  const std::string engine = "Lambda with render argument is not allowed for regular variables";

  dir.Write("early.pages.tmpl", "{{bad}}<p>rest</p>");
  // The failing tag comes first, so nothing has been sent and the status can still be 500.
  const Answer early = render(dir, "early", bad, false);
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "template: early.pages.tmpl: " + engine + "\n");

  dir.Write("late.pages.tmpl", "<p>start</p>\n{{bad}}<p>rest</p>");
  // The text before the tag has already gone out with status 200, which can no longer change, so
  // the error text is appended to it. What follows the tag is not rendered in either case.
  const Answer late = render(dir, "late", bad, false);
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "<p>start</p>\ntemplate: late.pages.tmpl: " + engine + "\n");
}

TEST(Render, PublicOperationsReadTheWorkingDirectory) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", "{{$head}}<!DOCTYPE html>{{/head}}");
  dir.Write("login.pages.tmpl", "{{> head}}<form></form>");
  const fs::path before = fs::current_path();
  // The public operations use a relative path, and the working directory belongs to the whole
  // process. It is put back before the expectations and before the directory is deleted.
  fs::current_path(dir.Root());
  http::ResponseRecorder full;
  renderTemplate(full, "login", NoData());
  http::ResponseRecorder fragment;
  renderPartial(fragment, "login", NoData());
  http::ResponseRecorder missing;
  renderPartial(missing, "absent", NoData());
  fs::current_path(before);
  EXPECT_EQ(full.body, "<!DOCTYPE html><form></form>");
  EXPECT_EQ(fragment.Status(), 500);
  EXPECT_EQ(fragment.body, "template: login.pages.tmpl: no such template \"head\"\n");
  EXPECT_EQ(missing.body, "open ./templates/absent.pages.tmpl: no such file or directory\n");
}

TEST(Render, LargePageIsSentInFewWritesStartingWithTheDoctype) {
  TemplateDir dir;
  dir.Write("head.pages.tmpl", "{{$head}}\n<!DOCTYPE html>\n{{/head}}\n");
  dir.Write("big.pages.tmpl", "{{> head}}\n{{#rows}}<tr><td>{{.}}</td></tr>\n{{/rows}}");
  Data rows(Data::type::list);
  for (int i = 0; i < 2000; ++i) rows.push_back(Data(std::to_string(i)));
  // Renders into a recorder directly because the test needs the separate writes, while the helper
  // returns only the joined body.
  http::ResponseRecorder w;
  internal::Render(w, dir.Dir(), "big", Map({{"rows", rows}}), true);
  // Stops the test here when nothing was written, since front() of an empty list is undefined.
  ASSERT_FALSE(w.writes.empty());
  EXPECT_GE(w.writes.front().size(), 512u);  // the server sniffs from the first write
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // empty line is the page's own line feed after {{> head}}.
  EXPECT_EQ(w.writes.front().rfind("<!DOCTYPE html>\n\n<tr><td>0</td></tr>\n", 0), 0u);
  EXPECT_NE(w.body.find("<tr><td>1999</td></tr>\n"), std::string::npos);
}

TEST(SplitBlocks, CutsTopLevelBlocks) {
  struct Case {
    const char* text;
    const char* body;
    std::map<std::string, std::string> blocks;
  };
  // A tag takes its line along only when nothing but blanks shares it: the indented block between
  // x and y vanishes with its line, whereas "x " before the block keeps the line feed. Names are
  // trimmed, and CRLF line ends are treated like plain ones. A set-delimiter tag stays in the
  // body, because the text after it still depends on it.
  const Case cases[] = {
      {"plain {{x}}", "plain {{x}}", {}},
      {"a{{$b}}B{{/b}}c", "ac", {{"b", "B"}}},
      {"a\n{{$b}}\nB\n{{/b}}\nc", "a\nc", {{"b", "B\n"}}},
      {"  {{$b}}  \r\nB\r\n  {{/b}}\r\n", "", {{"b", "B\r\n"}}},
      {"{{$b}}{{#s}}x{{/s}}{{^t}}y{{/t}}{{/b}}", "", {{"b", "{{#s}}x{{/s}}{{^t}}y{{/t}}"}}},
      {"{{$ b }}1{{/ b }}{{$c}}2{{/c}}", "", {{"b", "1"}, {"c", "2"}}},
      {"{{#s}}{{x}}{{/s}}{{$b}}1{{/b}}", "{{#s}}{{x}}{{/s}}", {{"b", "1"}}},
      {"{{$b}}{{/b}}", "", {{"b", ""}}},
      {"x\n  {{$b}}1{{/b}}\ny", "x\ny", {{"b", "1"}}},
      {"x {{$b}}1{{/b}}\ny", "x \ny", {{"b", "1"}}},
      {"{{=<% %>=}}<%$b%>1<%/b%>", "{{=<% %>=}}", {{"b", "1"}}},
      {"{{{raw}}}{{$b}}1{{/b}}", "{{{raw}}}", {{"b", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = internal::SplitBlocks("t.pages.tmpl", c.text);
    // Ends the test before the body and blocks of a failed split are read.
    ASSERT_TRUE(split) << split.error().message;
    EXPECT_EQ(split->body, c.body);
    EXPECT_EQ(split->blocks, c.blocks);
  }
}

TEST(ReadFile, ReportsTheOSErrorWithThePath) {
  TemplateDir dir;
  auto missing = internal::ReadFile(dir.Dir() + "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir.Dir() + "nope: no such file or directory");
  // A directory can be opened for reading and fails only when it is read, so the message starts
  // with "read" where the missing file's starts with "open".
  auto directory = internal::ReadFile(dir.Dir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir.Dir() + ": is a directory");
}

}  // namespace
}  // namespace renders
