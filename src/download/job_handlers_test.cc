// The job endpoints' answers and the built-in stream page.

#include "download/job_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/http/recorder.h"
#include "tests/support/jobs_fixture.h"

namespace download {
namespace {

using testing::JobsTest;

// Calls the handlers directly, with no server or router between, on top of the job table, database
// and fake remote service of the shared fixture.
class JobHandlersTest : public JobsTest {
 protected:
  // The id text reaches the handler exactly as given. The recorder is complete on return, but a
  // task the handler started may still be running, so its effects have to be waited for.
  http::ResponseRecorder call(const http::Handler& handler, const std::string& id) {
    http::Request r;
    r.method = "POST";
    r.vars["id"] = id;
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }
  // The decimal form of the ID, as the route variable carries it.
  static std::string id(const JobRef& job) { return std::to_string(job->Get().ID); }
  // A 204 has no body, so a Content-Type would describe nothing; its absence is checked too.
  static void expectNoContent(http::ResponseRecorder& w) {
    EXPECT_EQ(w.Status(), 204);
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.Header().Has("Content-Type"));
  }
  // A short poll interval, so that status tasks started by a test do not hold it up.
  static constexpr std::chrono::milliseconds kFast{10};
};

// The order of the checks shows in the answers: an unknown id gives 404 even when there is no
// usable account either, and the 400 appears once the job is known.
TEST_F(JobHandlersTest, StartLooksForTheJobBeforeTheAccount) {
  const JobRef job = addJob("https://host.example/start");
  struct Case {
    std::string name;
    bool withAccount;
    bool knownJob;
    int status;
    std::string body;
  };
  // The order of the cases matters: the inactive account stored for the second one is still there
  // for the third, which so also shows that an inactive account does not count.
  const Case cases[] = {
      {"unknown job, no account", false, false, 404, "Job not found\n"},
      {"unknown job, an inactive account", false, false, 404, "Job not found\n"},
      {"known job, no account", false, true, 400, "Aucun compte actif\n"},
  };
  bool inactiveStored = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The word "inactive" in the case's name is what triggers the storing, so renaming the case
    // changes what it tests.
    if (c.name.find("inactive") != std::string::npos && !inactiveStored) {
      storeAccount(false);
      inactiveStored = true;
    }
    http::ResponseRecorder w =
        call(HandleStartJob(jobs(), db(), settings_, kFast), c.knownJob ? id(job) : "42");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // A refusal leaves the job as it was and sends nothing to the remote service.
  EXPECT_EQ(job->Get().Status, "added");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(JobHandlersTest, StartAnswersAtOnceAndTheStartTaskSubmitsTheLink) {
  storeAccount();
  const JobRef job = addJob("https://host.example/started");
  http::ResponseRecorder w = call(HandleStartJob(jobs(), db(), settings_, kFast), id(job));
  expectNoContent(w);
  // The 204 comes back before the link is submitted, so the test waits for the task to fill in
  // RemoteID. The checks below need the request and the new status to be in place by then.
  ASSERT_TRUE(testing::eventually([&] { return !job->Get().RemoteID.empty(); }));
  EXPECT_EQ(job->Get().Status, "downloading");
  const auto added = fake_.Requests(kAddPath);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].body, R"({"url":"https://host.example/started"})");
}

TEST_F(JobHandlersTest, ResumeNeedsAnActiveAccountWhateverTheIDButForAPausedCopy) {
  const JobRef job = addJob("https://host.example/resume");
  job->Update([](DownloadJob& j) { j.Status = "paused"; });
  for (const std::string& target : {std::string("42"), id(job)}) {
    SCOPED_TRACE(target);
    http::ResponseRecorder w = call(HandleResumeJob(jobs(), db(), settings_, kFast), target);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.body, "Aucun compte actif\n");
  }
  EXPECT_EQ(job->Get().Status, "paused");
  // A paused copy is taken up from its part without one: only the file's server is asked.
  const JobRef copy = addJob("https://host.example/copy");
  copy->Update([](DownloadJob& j) {
    j.Status = "paused";
    j.CopyState = std::string(kCopyCopying);
  });
  http::ResponseRecorder resumed = call(HandleResumeJob(jobs(), db(), settings_, kFast), id(copy));
  expectNoContent(resumed);
  EXPECT_EQ(copy->Get().Status, "downloaded");

  storeAccount();
  http::ResponseRecorder unknown = call(HandleResumeJob(jobs(), db(), settings_, kFast), "42");
  expectNoContent(unknown);
  http::ResponseRecorder known = call(HandleResumeJob(jobs(), db(), settings_, kFast), id(job));
  expectNoContent(known);
  EXPECT_EQ(job->Get().Status, "downloading");
}

// The cases share one job and run in order: the known job has to be paused before it is deleted,
// or the last checks would not see "paused".
TEST_F(JobHandlersTest, PauseAndDeleteAnswerNoContentForAnyID) {
  const JobRef job = addJob("https://host.example/any");
  job->Update([](DownloadJob& j) { j.Status = "downloading"; });
  struct Case {
    std::string name;
    http::Handler handler;
    std::string target;
  };
  const Case cases[] = {
      {"pause unknown", HandlePauseJob(jobs(), db()), "42"},
      {"pause known", HandlePauseJob(jobs(), db()), id(job)},
      {"delete unknown", HandleDeleteJob(jobs(), db()), "42"},
      {"delete known", HandleDeleteJob(jobs(), db()), id(job)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w = call(c.handler, c.target);
    expectNoContent(w);
  }
  // The test's own JobRef keeps the job readable after the table has dropped it. The status is
  // still the one the pause left, while a lookup by id now finds nothing.
  EXPECT_EQ(job->Get().Status, "paused");
  EXPECT_EQ(jobs().FindJob(id(job)), nullptr);
}

// Of the two jobs just one is in "error", so the count must be 1 and the job in "added" must stay
// untouched.
TEST_F(JobHandlersTest, RestartingTheFailedJobsNeedsAnActiveAccount) {
  const JobRef failed = addJob("https://host.example/failed");
  const JobRef added = addJob("https://host.example/added");
  failed->Update([](DownloadJob& j) { j.Status = "error"; });

  const auto refused = RestartFailedJobs(jobs(), db(), settings_, kFast);
  ASSERT_FALSE(refused);
  // No line break at the end here: the text comes from the Result itself, whereas the endpoints'
  // error bodies end with one.
  EXPECT_EQ(refused.error().message, "Aucun compte actif");
  EXPECT_EQ(failed->Get().Status, "error");

  storeAccount();
  const auto restarted = RestartFailedJobs(jobs(), db(), settings_, kFast);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, 1u);
  // The count is given before the start task has submitted the link, so the request can be counted
  // only after this wait.
  ASSERT_TRUE(testing::eventually([&] { return !failed->Get().RemoteID.empty(); }));
  EXPECT_EQ(fake_.Count(kAddPath), 1u);
  EXPECT_EQ(added->Get().Status, "added");
}

TEST_F(JobHandlersTest, TheStreamPageNeedsAJobWithAStreamAddress) {
  const JobRef without = addJob("https://host.example/nostream");
  const JobRef with = addJob("https://host.example/stream");
  with->Update([](DownloadJob& j) {
    j.StreamURL = "https://debrid.example/stream/abc";
    j.FileName = "Le <Film>.mkv";
  });

  for (const std::string& target : {std::string("42"), id(without)}) {
    SCOPED_TRACE(target);
    http::ResponseRecorder w = call(HandleStreamPage(jobs()), target);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.body, "Stream non disponible\n");
  }
  http::ResponseRecorder w = call(HandleStreamPage(jobs()), id(with));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.Header().Has("Content-Type"));  // sniffed as HTML from its doctype
  EXPECT_EQ(w.body,
            "<!DOCTYPE html>\n"
            "<html lang=\"fr\">\n"
            "<head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<meta name=\"description\" content=\"Lecture de Le &lt;Film&gt;.mkv dans varnetto\">"
            "<title>Le &lt;Film&gt;.mkv · Streaming</title>"
            "<link rel=\"stylesheet\" href=\"/templates/assets/stream.css\"></head>\n"
            "<body class=\"varnetto-stream\">\n"
            "  <header class=\"varnetto-stream-bar\"><a href=\"/downloads\">Retour aux "
            "téléchargements</a><h1>Le &lt;Film&gt;.mkv</h1></header>\n"
            "  <video controls autoplay>\n"
            "    <source src=\"https://debrid.example/stream/abc\" type=\"video/mp4\">\n"
            "    Votre navigateur ne supporte pas la vidéo HTML5.\n"
            "  </video>\n"
            "</body>\n"
            "</html>");
}

TEST(StreamPage, TheAddressIsEscapedForTheAttributeAndMustBeAWebAddress) {
  struct Case {
    std::string url;
    std::string src;  // "" : no page at all
  };
  // Quotes, angle brackets, parentheses and spaces become percent codes, and "&" becomes "&amp;".
  // The two bytes of "é" give "%c3%a9", while an existing "%20" is kept rather than turned into
  // "%2520". The scheme may be in capitals but must open the text: a leading space, or "https:"
  // further along, gives no page.
  const Case cases[] = {
      {"https://site.example/stream/t1", "https://site.example/stream/t1"},
      {"HTTP://site.example/s?a=1&b=2", "HTTP://site.example/s?a=1&amp;b=2"},
      {R"(https://site.example/stream/"><script>alert(1)</script>)",
       "https://site.example/stream/%22%3e%3cscript%3ealert%281%29%3c/script%3e"},
      {"https://site.example/stream/it's here", "https://site.example/stream/it%27s%20here"},
      {"https://site.example/stream/caf\xc3\xa9", "https://site.example/stream/caf%c3%a9"},
      {"https://site.example/stream/a%20b", "https://site.example/stream/a%20b"},
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)//https://x", ""},
      {" https://site.example/lead-space", ""},
      {"data:text/html,<b>x</b>", ""},
      {"//site.example/no-scheme", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string page = StreamPage(c.url);
    if (c.src.empty()) {
      EXPECT_EQ(page, "");
      continue;
    }
    // The search covers the whole line, closing quote included, so a raw quote that ended the
    // attribute early would make it fail.
    EXPECT_NE(page.find("    <source src=\"" + c.src + "\" type=\"video/mp4\">\n"),
              std::string::npos)
        << page;
  }
}

}  // namespace
}  // namespace download
