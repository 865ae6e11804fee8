// The job table and its operations: add, list, pause, resume, delete, restart, and the choice of
// the account.

#include "download/download_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "download/status_sync.h"
#include "tests/support/jobs_fixture.h"

namespace download {
namespace {

using testing::JobsTest;

// Looks for the same shared_ptr, not for an equal id: a job read back from its row after a restart
// is another object and would not be found here.
bool listed(const JobTable& table, const JobRef& job) {
  const auto jobs = table.ListJobs();
  return std::find(jobs.begin(), jobs.end(), job) != jobs.end();
}

TEST_F(JobsTest, AddRecordsAnAddedJobInTheTableAndItsRowButTellsNoOne) {
  const JobRef job = addJob("https://host.example/file.mkv");
  const DownloadJob added = job->Get();
  EXPECT_NE(added.ID, 0u);
  EXPECT_EQ(added.Link, "https://host.example/file.mkv");
  EXPECT_EQ(added.FileName, "file_from_https://host.example/file.mkv");
  EXPECT_EQ(added.Status, "added");
  EXPECT_EQ(added.Speed, "");
  EXPECT_EQ(added.RemoteID, "");
  EXPECT_FALSE(added.CreatedAt.IsZero());
  EXPECT_FALSE(added.UpdatedAt.IsZero());
  EXPECT_TRUE(listed(jobs(), job));
  EXPECT_EQ(jobs().FindJob(std::to_string(added.ID)), job);

  // AddJob ignores a failed insert, so the table alone proves nothing about the row; only reading
  // it back shows that the job would survive a restart.
  const DownloadJob stored = row(job);
  EXPECT_EQ(stored.Status, "added");
  EXPECT_EQ(stored.FileName, added.FileName);
  EXPECT_EQ(stored.Link, added.Link);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(JobsTest, TheSameLinkAddedTwiceMakesTwoJobs) {
  const JobRef first = addJob("https://host.example/same");
  const JobRef second = addJob("https://host.example/same");
  // Ids come from the clock and not from the link. Should both adds read the same nanosecond, the
  // second takes the last id plus one, so the table's keys stay distinct.
  EXPECT_NE(first->Get().ID, second->Get().ID);
  EXPECT_EQ(jobs().ListJobs().size(), 2u);
  auto count = db::Count<DownloadJob>(db());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
}

TEST_F(JobsTest, AnEmptyLinkIsTakenAsItStands) {
  const JobRef job = addJob("");
  EXPECT_EQ(job->Get().FileName, "file_from_");
  EXPECT_EQ(job->Get().Status, "added");
}

TEST_F(JobsTest, IdentifiersMatchOnlyTheirExactDecimalText) {
  const JobRef job = addJob("https://host.example/x");
  const std::string key = std::to_string(job->Get().ID);
  // For a key "5000" these are "05000", "+5000", "5000 ", "000" and "". The first three would
  // parse to the same number, which must not be enough: the table is keyed by text.
  for (const std::string& other : {"0" + key, "+" + key, key + " ", key.substr(1), std::string()}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(jobs().FindJob(other), nullptr);
    jobs().PauseJob(other, db());
    jobs().DeleteJob(other, db());
  }
  // The job is "added", which PauseJob leaves alone under its right id too, so this check is about
  // DeleteJob.
  EXPECT_TRUE(listed(jobs(), job));
}

TEST_F(JobsTest, PauseAndResumeActOnlyFromTheirOwnState) {
  struct Case {
    std::string from;
    bool pause;  // else resume
    std::string to;
  };
  // Just the pairs that must change nothing. "paused" with resume is not among them: it would
  // start a status task and break the check on requests below. "downloaded" refuses the pause
  // because no copy of its file is waiting or under way.
  const Case cases[] = {
      {"added", true, "added"},           {"error", true, "error"},
      {"downloaded", true, "downloaded"}, {"paused", true, "paused"},
      {"added", false, "added"},          {"downloading", false, "downloading"},
      {"error", false, "error"},          {"downloaded", false, "downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + (c.pause ? " pause" : " resume"));
    const JobRef job = addJob("https://host.example/" + c.from);
    // Set straight on the record and not saved, so each state is reached without a service or a
    // task; the row still says "added".
    job->Update([&](DownloadJob& j) { j.Status = c.from; });
    const std::string id = std::to_string(job->Get().ID);
    if (c.pause) {
      jobs().PauseJob(id, db());
    } else {
      jobs().ResumeJob(id, clientWithAccount(), db(), fastOptions());
    }
    EXPECT_EQ(job->Get().Status, c.to);
  }
  // Tasks run on threads of their own, so a task started by mistake might not have sent its
  // request yet. The list of requests is read only once the tasks have ended.
  endTasks();
  EXPECT_TRUE(fake_.Requests().empty());  // no status task was started
}

TEST_F(JobsTest, UnknownIdentifiersChangeNothing) {
  const JobRef job = addJob("https://host.example/y");
  jobs().PauseJob("12345", db());
  jobs().ResumeJob("12345", clientWithAccount(), db(), fastOptions());
  jobs().DeleteJob("12345", db());
  EXPECT_EQ(jobs().ListJobs().size(), 1u);
  EXPECT_EQ(job->Get().Status, "added");
  endTasks();
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(JobsTest, DeleteTakesTheJobOutOfTheTableAndItsRow) {
  const JobRef kept = addJob("https://host.example/kept");
  const JobRef gone = addJob("https://host.example/gone");
  gone->Update([](DownloadJob& j) { j.Status = "downloaded"; });
  gone->Save(db());
  jobs().DeleteJob(std::to_string(gone->Get().ID), db());
  EXPECT_FALSE(listed(jobs(), gone));
  EXPECT_TRUE(listed(jobs(), kept));
  // The table has dropped the job, but the JobRef held here keeps the record alive, so its id can
  // still be read.
  EXPECT_EQ(jobs().FindJob(std::to_string(gone->Get().ID)), nullptr);
  EXPECT_FALSE(hasRow(gone));
  EXPECT_TRUE(hasRow(kept));
  // A save that comes after the delete (a task still holding the job) brings no row back.
  gone->Save(db());
  EXPECT_FALSE(hasRow(gone));
}

TEST_F(JobsTest, ARestartListsEveryJobAsItWasLastSaved) {
  struct Case {
    std::string status, remoteID, streamURL, errorMsg;
  };
  // None of these is "downloading", the state that makes RestoreJobs start a status task; hence
  // the checks at the end for no running task and no request.
  const Case cases[] = {
      {"added", "", "", ""},
      {"paused", "link-7", "", ""},
      {"downloaded", "link-8", "https://site.example/stream/t8", ""},
      {"error", "", "", "HTTP error 400: badLink"},
      {"queued", "link-9", "", ""},  // a status of the service's own
  };
  std::vector<DownloadJob> before;
  for (const Case& c : cases) {
    // Calls the table directly to choose the save path id, 4, which is checked again after the
    // restart.
    const JobRef job = jobs().AddJob("https://host.example/" + c.status, 4, db());
    job->Update([&](DownloadJob& j) {
      j.Status = c.status;
      j.RemoteID = c.remoteID;
      j.StreamURL = c.streamURL;
      j.ErrorMsg = c.errorMsg;
      // Jobs with a RemoteID get a speed and the others none, so both an empty and a filled Speed
      // go through the row.
      j.Speed = c.remoteID.empty() ? "" : "~2 MB/s";
    });
    job->Save(db());
    // Copied after Save, which renews UpdatedAt in the record. That field is not compared after
    // the restart, while CreatedAt must come back equal.
    before.push_back(job->Get());
  }
  const JobRef deleted = addJob("https://host.example/deleted");
  jobs().DeleteJob(std::to_string(deleted->Get().ID), db());

  restart(fastOptions());
  const std::vector<DownloadJob> after = jobs().Snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (const DownloadJob& was : before) {
    SCOPED_TRACE(was.Status);
    // Looked up by id because the restored table holds new objects; the JobRefs made before the
    // restart are not in it.
    const JobRef job = jobs().FindJob(std::to_string(was.ID));
    ASSERT_NE(job, nullptr);
    const DownloadJob now = job->Get();
    EXPECT_EQ(now.Status, was.Status);
    EXPECT_EQ(now.Link, was.Link);
    EXPECT_EQ(now.FileName, was.FileName);
    EXPECT_EQ(now.RemoteID, was.RemoteID);
    EXPECT_EQ(now.Speed, was.Speed);
    EXPECT_EQ(now.StreamURL, was.StreamURL);
    EXPECT_EQ(now.ErrorMsg, was.ErrorMsg);
    EXPECT_EQ(now.PathID, 4);
    EXPECT_EQ(now.CreatedAt, was.CreatedAt);
  }
  EXPECT_EQ(jobs().FindJob(std::to_string(deleted->Get().ID)), nullptr);
  EXPECT_EQ(jobs().BackgroundTasks().Running(), 0u);  // nothing there to follow
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(JobsTest, NewIdsStayAboveEveryRestoredIdWhateverTheClockReads) {
  const auto reading = [](std::int64_t nanos) {
    // Builds only where system_clock counts in nanoseconds or finer, as in libstdc++: a time_point
    // takes no duration that would have to be rounded.
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos));
  };
  testsupport::FakeClock& clock = idClock_;
  clock.SetWall(reading(5000));
  restart(fastOptions(), clock);  // the last run, while the clock read ahead
  const JobRef a = addJob("https://host.example/a");
  const JobRef b = addJob("https://host.example/b");  // within the same tick
  // The table has known no id yet, so the first job takes the reading itself, 5000. The clock is
  // then not past 5000, so the second gets 5000 + 1.
  ASSERT_EQ(a->Get().ID, 5000u);
  ASSERT_EQ(b->Get().ID, 5001u);

  restart(fastOptions(), clock);  // and this one after the clock was stepped back
  struct Case {
    std::int64_t reading;
    std::uint64_t id;
  };
  // Each row builds on those above it, so their order matters. The new id is the larger of the
  // reading and the largest known id plus one. The largest starts at 5001, restored from the rows,
  // then goes 5002, 5003, 9000, 9001, 9002.
  const Case cases[] = {
      {5000, 5002},  // the id of a restored job
      {1000, 5003},  // behind every restored id
      {9000, 9000},  // ahead again: the clock's own reading
      {9000, 9001},  // the same tick twice
      {8000, 9002},  // a step back below an id of this run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    clock.SetWall(reading(c.reading));
    EXPECT_EQ(addJob("https://host.example/" + std::to_string(c.reading))->Get().ID, c.id);
  }
  // The restored jobs are there as they were, and every new job got a row of its own.
  for (const JobRef& was : {a, b}) {
    const JobRef now = jobs().FindJob(JobKey(was->Get()));
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->Get().Link, was->Get().Link);
    EXPECT_EQ(row(now).Link, was->Get().Link);
  }
  // Two restored jobs and five new ones. An id handed out twice would show here as a missing
  // entry, since both jobs would share one key.
  EXPECT_EQ(jobs().ListJobs().size(), 7u);
  auto count = db::Count<DownloadJob>(db());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 7);
}

TEST_F(JobsTest, BulkActionsReachEveryJobInTheirStatusAndNoOther) {
  // The checks below go by position: 0 and 2 are "downloaded", 1 and 4 "error", 3 "added", 5
  // "paused". Reordering this list means changing them too.
  const std::string statuses[] = {"downloaded", "error", "downloaded", "added", "error", "paused"};
  std::vector<JobRef> made;
  for (const std::string& status : statuses) {
    const JobRef job = addJob("https://host.example/bulk-" + std::to_string(made.size()));
    job->Update([&](DownloadJob& j) { j.Status = status; });
    job->Save(db());
    made.push_back(job);
  }
  EXPECT_EQ(jobs().Snapshot("error").size(), 2u);
  EXPECT_EQ(jobs().Snapshot("nothing").size(), 0u);
  EXPECT_EQ(jobs().Snapshot().size(), made.size());

  EXPECT_EQ(jobs().DeleteJobsIn("downloaded", db()), 2u);
  // The second call finds nothing: the count is of jobs deleted by this call, not of jobs ever
  // seen in that status.
  EXPECT_EQ(jobs().DeleteJobsIn("downloaded", db()), 0u);
  for (const JobRef& job : {made[0], made[2]}) {
    EXPECT_FALSE(listed(jobs(), job));
    EXPECT_FALSE(hasRow(job));
  }
  EXPECT_EQ(jobs().ListJobs().size(), 4u);

  // Must come before StartJobsIn: the lambda below dereferences the optional client unchecked, and
  // without an active account it would be empty.
  storeAccount();
  const std::size_t started = jobs().StartJobsIn(
      "error", [&] { return *ClientWithActiveAccount(db(), settings_); }, db(), fastOptions());
  EXPECT_EQ(started, 2u);
  // StartJobsIn returns once the tasks are started, before the service has answered. A RemoteID on
  // both jobs shows that both links were submitted, so the count of add requests can be read.
  ASSERT_TRUE(testing::eventually(
      [&] { return !made[1]->Get().RemoteID.empty() && !made[4]->Get().RemoteID.empty(); }));
  EXPECT_EQ(fake_.Count(kAddPath), 2u);
  EXPECT_EQ(made[3]->Get().Status, "added");
  EXPECT_EQ(made[5]->Get().Status, "paused");
}

TEST_F(JobsTest, AListingIsACopyOfTheTable) {
  const JobRef job = addJob("https://host.example/c");
  const auto before = jobs().ListJobs();
  jobs().DeleteJob(std::to_string(job->Get().ID), db());
  ASSERT_EQ(before.size(), 1u);
  // The earlier listing shares ownership of the job, so deleting it neither shortens that listing
  // nor frees the record.
  EXPECT_EQ(before.front(), job);
  EXPECT_TRUE(jobs().ListJobs().empty());
}

TEST_F(JobsTest, TheNewestActiveAccountIsChosen) {
  struct Case {
    std::string name;
    std::vector<bool> active;  // accounts stored in this order (ascending ID)
    int chosen;                // index into `active`, -1 for none
  };
  const Case cases[] = {
      {"active, inactive, active", {true, false, true}, 2},
      {"active, inactive", {true, false}, 0},
      {"only inactive", {false, false}, -1},
      {"none", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The condition holds for every row, so each case starts without the accounts of the one
    // before.
    ASSERT_TRUE(db::DeleteWhere<debridlink::DebridAccount>(db(), "1 = 1", {}));
    std::vector<std::uint64_t> ids;
    for (const bool active : c.active) ids.push_back(storeAccount(active).ID);
    const auto account = getFirstActiveAccount(debridlink::AccountStore(db()));
    if (c.chosen < 0) {
      EXPECT_FALSE(account.has_value());
    } else {
      ASSERT_TRUE(account.has_value());
      // Despite the function's name, the active account with the largest ID wins: for {true,
      // false, true} it is index 2, not 0.
      EXPECT_EQ(account->ID, ids[static_cast<std::size_t>(c.chosen)]);
      EXPECT_TRUE(account->IsActive);
    }
  }
}

// The stop of a server: a task that heeds its stop token ends and finishes what it was writing;
// one that does not end within the bound leaves Stop with false, and nothing new starts.
TEST(TasksStop, StopsTheTasksThatHeedItWithinTheBoundAndStartsNothingAfter) {
  Tasks tasks;
  std::atomic<bool> saved{false};
  tasks.Start([&saved](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the stop request ends this wait. If the stop came
    // before the thread got here, the wait returns at once, so the order of the two does not
    // matter.
    cv.wait(lock, stop, [] { return false; });
    saved = true;  // the job's last write, after the stop was asked for
  });
  EXPECT_TRUE(tasks.Stop(std::chrono::seconds(30)));
  // Stop gave true only after the task had returned, so its last write is already visible without
  // further waiting.
  EXPECT_TRUE(saved);
  EXPECT_EQ(tasks.Running(), 0u);
  std::atomic<bool> ran{false};
  // After Stop, Start drops the function instead of queueing it, so `ran` can be checked at once.
  tasks.Start([&ran](std::stop_token) { ran = true; });
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_FALSE(ran);
}

TEST(TasksStop, ATaskThatOutlastsTheBoundIsReportedAndStillWaitedForAtTheEnd) {
  // These four are declared outside the inner block because the task uses them until it returns,
  // and the destructor of Tasks waits for it at the end of that block.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> returned{false};
  {
    Tasks tasks;
    tasks.Start([&](std::stop_token) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });  // deaf to the stop
      returned = true;
    });
    // The task cannot return while `release` is false, so the result does not depend on how fast
    // the machine is.
    EXPECT_FALSE(tasks.Stop(std::chrono::milliseconds(50)));
    EXPECT_EQ(tasks.Running(), 1u);
    {
      // Changed under the mutex so that the task cannot miss it between testing `release` and
      // going to sleep.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  // No wait is needed here: leaving the block destroyed Tasks, which joined the thread. Without
  // the release above, that destructor would have hung.
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace download
