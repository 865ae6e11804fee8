// A started job's life at the service: the start task, the status task's cycles and their
// display speeds, the stream address, and every way a task ends.

#include "download/status_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/jobs_fixture.h"

namespace download {
namespace {

using testing::JobsTest;
using testing::Stepper;

// Runs the start task and the status task against a fake service and compares three views of the
// outcome: the job in memory, its saved row and the requests the fake recorded. Tests that need a
// precise moment use a Stepper, which holds the status task in its wait between cycles:
// WaitForCycle first, then a change to the service or the job, then Step. The others let the task
// run with fast options or hold a request open at the fake. Final checks follow tasksEnded() or
// endTasks(), since before that a task thread may still be writing.
class StatusSyncTest : public JobsTest {
 protected:
  std::vector<fakes::RecordedRequest> requests(const std::string& method,
                                               const std::string& path) const {
    std::vector<fakes::RecordedRequest> matching;
    for (auto& request : fake_.Requests(path)) {
      if (request.method == method) matching.push_back(std::move(request));
    }
    return matching;
  }
  // Listings and removals go to the same path and differ only in their method, so counting by path
  // alone would mix them.
  std::size_t listings() const { return requests("GET", kLinksPath).size(); }
  std::size_t removals() const { return requests("DELETE", kLinksPath).size(); }
  static std::string id(const JobRef& job) { return std::to_string(job->Get().ID); }
};

// Four listings with three waits between them. Sightings 1 to 4 give "~1.4", "~2", "~1.4" and "~2
// MB/s", and the link is finished only for the fourth.
TEST_F(StatusSyncTest, AJobGoesFromDownloadingCyclesToItsStreamAddress) {
  const JobRef job = addJob("https://host.example/film.mkv");
  // Request threads read the job while the tasks write it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const JobRef& listed : jobs().ListJobs()) (void)listed->Get().Speed.size();
    }
  });

  Stepper stepper;
  start(job, stepper.Options());
  const std::string remoteID = job->Get().RemoteID;
  ASSERT_FALSE(remoteID.empty());
  const auto added = requests("POST", kAddPath);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].body, R"({"url":"https://host.example/film.mkv"})");

  const std::string speeds[] = {"~1.4 MB/s", "~2 MB/s", "~1.4 MB/s"};
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    // The task saves before it waits, so once the wait is reached the job and its row both hold
    // this cycle's values and can be compared without a race.
    ASSERT_TRUE(stepper.WaitForCycle(cycle));
    // The first listing comes at once; every later one after a wait.
    EXPECT_EQ(listings(), static_cast<std::size_t>(cycle));
    const DownloadJob now = job->Get();
    EXPECT_EQ(now.Status, "downloading");
    EXPECT_EQ(now.Speed, speeds[cycle - 1]);
    EXPECT_EQ(now.StreamURL, "");
    const DownloadJob saved = row(job);
    EXPECT_EQ(saved.Status, "downloading");
    EXPECT_EQ(saved.Speed, speeds[cycle - 1]);
    EXPECT_EQ(saved.RemoteID, remoteID);
    if (cycle == 3) {
      // Changed while the task sits in its third wait, so the fourth listing is the first to show
      // the link as "downloaded".
      ASSERT_TRUE(fake_.SetLinkStatus(remoteID, "downloaded"));
    }
    stepper.Step();
  }
  ASSERT_TRUE(tasksEnded());
  // The reader loops until it sees this flag, so it must be set before the join or the join would
  // never return.
  done = true;
  reader.join();

  const DownloadJob finished = job->Get();
  EXPECT_EQ(finished.Status, "downloaded");
  // The finishing listing counts as a sighting too: it is the fourth, and 4 % 2 is 0, which picks
  // "~2 MB/s".
  EXPECT_EQ(finished.Speed, "~2 MB/s");
  EXPECT_EQ(finished.StreamURL, settings_.siteBaseURL + "/stream/transcode-file-" + remoteID);
  const DownloadJob saved = row(job);
  EXPECT_EQ(saved.Status, "downloaded");
  EXPECT_EQ(saved.Speed, "~2 MB/s");
  EXPECT_EQ(saved.StreamURL, finished.StreamURL);  // kept, so a restart can still play it

  EXPECT_EQ(listings(), 4u);
  EXPECT_EQ(stepper.Cycles(), 3);  // no wait after the last cycle
  EXPECT_EQ(fake_.Count("/api/v2/files/" + remoteID), 1u);
  const auto transcodes = requests("POST", kTranscodePath);
  ASSERT_EQ(transcodes.size(), 1u);
  // The stream is asked for by the file's ID, taken from the file list, and not by the link's ID;
  // the removal below uses the link's ID.
  EXPECT_EQ(transcodes[0].body, R"({"fileId":"file-)" + remoteID + R"(","preset":"original"})");
  const auto removed = requests("DELETE", kLinksPath);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].body, R"({"ids":[")" + remoteID + R"("]})");
}

TEST_F(StatusSyncTest, ARefusedLinkPutsTheJobInErrorAndAStartSubmitsItAgain) {
  const JobRef job = addJob("https://host.example/refused");
  // Only the next call to this path fails, so the second start further down gets a normal answer.
  fake_.FailNext(kAddPath, 400, R"({"error":"badLink"})");
  start(job, fastOptions());
  EXPECT_EQ(jobs().BackgroundTasks().Running(), 0u);  // no status task follows a refused link
  const DownloadJob failed = job->Get();
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ErrorMsg, R"(HTTP error 400: {"error":"badLink"})");
  // The start task returns on a refused AddLink before it copies an ID, so there is nothing a
  // status task could look for.
  EXPECT_EQ(failed.RemoteID, "");
  EXPECT_EQ(row(job).Status, "error");
  EXPECT_EQ(listings(), 0u);

  Stepper stepper;
  start(job, stepper.Options());
  EXPECT_EQ(requests("POST", kAddPath).size(), 2u);
  ASSERT_TRUE(stepper.WaitForCycle(1));
  EXPECT_EQ(job->Get().Status, "downloading");
  EXPECT_FALSE(job->Get().RemoteID.empty());
}

// A failed call ends the task through failFollowedJob, which keeps the service's message and
// returns before any removal; the link therefore stays on the service's list.
TEST_F(StatusSyncTest, AFailedListingPutsTheJobInErrorAndLeavesTheLink) {
  const JobRef job = addJob("https://host.example/listing");
  fake_.FailNext(kLinksPath, 500, "service down");
  start(job, fastOptions());
  ASSERT_TRUE(tasksEnded());
  const DownloadJob failed = job->Get();
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ErrorMsg, "HTTP error 500: service down");
  EXPECT_EQ(row(job).Status, "error");
  EXPECT_EQ(removals(), 0u);
  EXPECT_EQ(fake_.LinkIDs().size(), 1u);
}

// Here the call succeeds and "error" is only the link's status. followLink copies it like any
// other, so no message is set, and it treats the link as finished and removes it.
TEST_F(StatusSyncTest, TheServiceReportingErrorEndsTheJobWithoutMessageAndRemovesTheLink) {
  const JobRef job = addJob("https://host.example/broken");
  fake_.SetNewLinkStatus("error");
  start(job, fastOptions());
  ASSERT_TRUE(tasksEnded());
  const DownloadJob failed = job->Get();
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ErrorMsg, "");
  EXPECT_EQ(failed.Speed, "~1.4 MB/s");
  EXPECT_EQ(row(job).Status, "error");
  EXPECT_EQ(removals(), 1u);
  EXPECT_EQ(listings(), 1u);
}

// prepareStream turns each of these failures into "no address". The job is still saved as
// "downloaded" and its link still removed, only StreamURL stays empty.
TEST_F(StatusSyncTest, ADownloadedLinkWithoutStreamStillFinishesTheJob) {
  struct Case {
    std::string name;
    std::function<void(const std::string& remoteID)> arrange;
  };
  const Case cases[] = {
      {"empty file list", [&](const std::string& r) { fake_.SetFiles(r, "[]"); }},
      {"file list refused",
       [&](const std::string& r) { fake_.FailNext("/api/v2/files/" + r, 404, "nope"); }},
      {"transcode refused",
       [&](const std::string&) { fake_.FailNext(kTranscodePath, 500, "no stream"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // removals() counts everything recorded so far; without this the second round would find two
    // removals where one is expected.
    fake_.ClearRequests();
    // The number of jobs listed so far goes into the address, so each round submits a different
    // link.
    const JobRef job = addJob("https://host.example/" + std::to_string(jobs().ListJobs().size()));
    Stepper stepper;
    start(job, stepper.Options());
    ASSERT_TRUE(stepper.WaitForCycle(1));
    const std::string remoteID = job->Get().RemoteID;
    // Must come before Step: the file list and the transcode are asked for in the very next cycle.
    c.arrange(remoteID);
    ASSERT_TRUE(fake_.SetLinkStatus(remoteID, "downloaded"));
    stepper.Step();
    ASSERT_TRUE(tasksEnded());
    EXPECT_EQ(job->Get().Status, "downloaded");
    EXPECT_EQ(job->Get().StreamURL, "");
    EXPECT_EQ(row(job).Status, "downloaded");
    EXPECT_EQ(removals(), 1u);
  }
}

// A status other than "downloaded" or "error" lets followLink go on to the wait, but the loop's
// next check no longer finds "downloading". That gives one listing, and no removal because the
// link is not finished.
TEST_F(StatusSyncTest, AnotherServiceStatusIsCopiedAndEndsTheTaskAtTheNextCheck) {
  const JobRef job = addJob("https://host.example/queued");
  fake_.SetNewLinkStatus("queued");
  Stepper stepper;
  start(job, stepper.Options());
  ASSERT_TRUE(stepper.WaitForCycle(1));
  EXPECT_EQ(job->Get().Status, "queued");
  EXPECT_EQ(row(job).Status, "queued");
  stepper.Step();
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(job->Get().Status, "queued");
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(removals(), 0u);
}

TEST_F(StatusSyncTest, AMissingLinkKeepsTheJobDownloadingUntilItIsPaused) {
  const JobRef job = addJob("https://host.example/missing");
  // The listed link is finished but has another ID. Had the task not compared IDs, this job would
  // become "downloaded".
  fake_.SetAnswer("GET", kLinksPath, 200, R"([{"id":"someone-else","status":"downloaded"}])");
  Stepper stepper;
  start(job, stepper.Options());
  // Taken after the start task's own save, so a later UpdatedAt could only come from a cycle that
  // saved.
  const DownloadJob started = row(job);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(stepper.WaitForCycle(cycle));
    stepper.Step();
  }
  ASSERT_TRUE(stepper.WaitForCycle(4));
  EXPECT_EQ(job->Get().Status, "downloading");
  EXPECT_EQ(job->Get().Speed, "");
  EXPECT_EQ(row(job).UpdatedAt, started.UpdatedAt);  // nothing saved while the link is absent
  jobs().PauseJob(id(job), db());
  stepper.Step();
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(listings(), 4u);
  EXPECT_EQ(removals(), 0u);
}

TEST_F(StatusSyncTest, APauseEndsTheTaskAndAResumeFollowsTheSameLinkAfresh) {
  const JobRef job = addJob("https://host.example/pause");
  Stepper first;
  start(job, first.Options());
  ASSERT_TRUE(first.WaitForCycle(1));
  first.Step();
  ASSERT_TRUE(first.WaitForCycle(2));
  EXPECT_EQ(job->Get().Speed, "~2 MB/s");

  jobs().PauseJob(id(job), db());
  EXPECT_EQ(job->Get().Status, "paused");
  first.Step();
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(row(job).Status, "paused");    // saved, so that a restart keeps it paused
  EXPECT_EQ(fake_.Requests().size(), 3u);  // one add, two listings: the service is not told

  // Keeps the row as the pause left it, to show below that the resume wrote a newer one.
  const DownloadJob paused = row(job);
  Stepper second;
  jobs().ResumeJob(id(job), clientWithAccount(), db(), second.Options());
  EXPECT_EQ(job->Get().Status, "downloading");
  EXPECT_TRUE(row(job).UpdatedAt.After(paused.UpdatedAt));  // the resume is saved
  ASSERT_TRUE(second.WaitForCycle(1));
  EXPECT_EQ(job->Get().Speed, "~1.4 MB/s");  // the new task counts its own sightings
  // Still a single submission: the resumed task finds the link by the RemoteID the job kept.
  EXPECT_EQ(requests("POST", kAddPath).size(), 1u);
  ASSERT_TRUE(fake_.SetLinkStatus(job->Get().RemoteID, "downloaded"));
  second.Step();
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(job->Get().Status, "downloaded");
  EXPECT_FALSE(job->Get().StreamURL.empty());
}

// The pause lands between the request and its answer, after the loop's check has passed. The
// status check inside followLink's update then refuses the write, so neither status nor speed from
// the listing reaches the job.
TEST_F(StatusSyncTest, APauseThatComesDuringACycleWins) {
  const JobRef job = addJob("https://host.example/held");
  fake_.Hold(kLinksPath);
  start(job, fastOptions());
  // The task must already be asking. A pause before that would end it at the loop's check, with no
  // listing at all.
  ASSERT_TRUE(testing::eventually([&] { return listings() == 1; }));  // the listing waits
  jobs().PauseJob(id(job), db());
  fake_.Release();
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(job->Get().Status, "paused");
  EXPECT_EQ(job->Get().Speed, "");
  EXPECT_EQ(row(job).Status, "paused");
  EXPECT_EQ(listings(), 1u);
}

TEST_F(StatusSyncTest, ADeletedJobsTaskEndsAtItsNextCheckAndLeavesNoRow) {
  const JobRef job = addJob("https://host.example/deleted");
  Stepper stepper;
  start(job, stepper.Options());
  ASSERT_TRUE(stepper.WaitForCycle(1));
  jobs().DeleteJob(id(job), db());
  EXPECT_TRUE(jobs().ListJobs().empty());
  EXPECT_FALSE(hasRow(job));
  const std::string remoteID = job->Get().RemoteID;
  // A task that wrongly went on would now ask for the files and remove the link, which the zero
  // counts below rule out.
  ASSERT_TRUE(fake_.SetLinkStatus(remoteID, "downloaded"));
  stepper.Step();
  ASSERT_TRUE(tasksEnded());
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(removals(), 0u);  // the link at the service is left alone
  EXPECT_EQ(fake_.Count("/api/v2/files/" + remoteID), 0u);
  EXPECT_FALSE(hasRow(job));
}

// The loop's check passed before the delete, so it is followLink's own Removed() test, ahead of
// its update and save, that keeps the row from being written.
TEST_F(StatusSyncTest, ACycleUnderWayWhenTheJobIsDeletedSavesNothing) {
  const JobRef job = addJob("https://host.example/deleted-while-asking");
  fake_.Hold(kLinksPath);
  start(job, fastOptions());
  ASSERT_TRUE(testing::eventually([&] { return listings() == 1; }));
  jobs().DeleteJob(id(job), db());
  fake_.Release();
  ASSERT_TRUE(tasksEnded());
  EXPECT_FALSE(hasRow(job));
  EXPECT_EQ(job->Get().Speed, "");
}

TEST_F(StatusSyncTest, ARestartFollowsTheDownloadingJobsAgain) {
  storeAccount();
  const JobRef followed = addJob("https://host.example/followed");
  start(followed, fastOptions());
  const JobRef paused = addJob("https://host.example/paused");
  start(paused, fastOptions());
  // A speed appears only after a sighting, so both tasks are known to be following their links
  // before one is paused.
  ASSERT_TRUE(testing::eventually(
      [&] { return followed->Get().Speed != "" && paused->Get().Speed != ""; }));
  jobs().PauseJob(id(paused), db());
  const std::string remoteID = followed->Get().RemoteID;

  // The process ends while the job downloads; the service finishes it meanwhile.
  endTasks();
  // From here listings() counts only what the restarted table asks for.
  fake_.ClearRequests();
  ASSERT_TRUE(fake_.SetLinkStatus(remoteID, "downloaded"));
  Stepper stepper;
  restart(stepper.Options());
  // The first listing comes at once, as after a start.
  ASSERT_TRUE(tasksEnded());
  const JobRef again = jobs().FindJob(id(followed));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get().Status, "downloaded");
  EXPECT_EQ(again->Get().StreamURL, settings_.siteBaseURL + "/stream/transcode-file-" + remoteID);
  EXPECT_EQ(row(again).StreamURL, again->Get().StreamURL);
  EXPECT_EQ(listings(), 1u);  // one task: the paused job is not followed
  EXPECT_EQ(stepper.Cycles(), 0);
  EXPECT_EQ(jobs().FindJob(id(paused))->Get().Status, "paused");
}

TEST_F(StatusSyncTest, WithoutAnActiveAccountARestartListsDownloadingJobsUnfollowed) {
  const JobRef job = addJob("https://host.example/no-account-after-restart");
  // Sets by hand the state a running download leaves behind, RemoteID included, so the absent
  // account is the only reason not to follow it.
  job->Update([](DownloadJob& j) {
    j.Status = "downloading";
    j.RemoteID = "link-1";
  });
  job->Save(db());
  restart(fastOptions());
  const JobRef again = jobs().FindJob(id(job));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get().Status, "downloading");
  EXPECT_EQ(jobs().BackgroundTasks().Running(), 0u);
  EXPECT_EQ(listings(), 0u);
}

TEST_F(StatusSyncTest, TheEndOfTheTableStopsItsTasksAndLeavesTheirJobsAsTheyWere) {
  // One task waits between two cycles (a server-long interval), the other inside a listing.
  const JobRef waiting = addJob("https://host.example/waiting");
  SyncOptions slow = fastOptions();
  // With an hour between cycles, only the stop can end this wait within the test.
  slow.pollEvery = std::chrono::hours(1);
  start(waiting, slow);
  // The first job's listing has to be answered before the path is held below, or both tasks would
  // be stuck inside a listing.
  ASSERT_TRUE(testing::eventually([&] { return waiting->Get().Speed == "~1.4 MB/s"; }));
  const JobRef asking = addJob("https://host.example/asking");
  fake_.Hold(kLinksPath);
  start(asking, slow);
  ASSERT_TRUE(testing::eventually([&] { return listings() == 2; }));

  // Comes before Release so that the pending listing ends by cancellation and not by an answer.
  // The task checks its stop token before it looks at the result, so the cancelled call never
  // reaches failFollowedJob.
  endTasks();
  fake_.Release();
  for (const JobRef& job : {waiting, asking}) {
    SCOPED_TRACE(job->Get().Link);
    // A cancelled call is no failure of the service: the job is neither in "error" nor saved
    // so, and a restart follows it again.
    EXPECT_EQ(job->Get().Status, "downloading");
    EXPECT_EQ(job->Get().ErrorMsg, "");
    EXPECT_EQ(row(job).Status, "downloading");
  }
  EXPECT_EQ(listings(), 2u);
}

}  // namespace
}  // namespace download
