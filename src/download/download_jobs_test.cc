// The job table and its operations: add, list, pause, resume, delete, restart, and the choice of
// the account.

#include "download/download_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "download/status_sync.h"
#include "tests/support/jobs_fixture.h"

namespace download {
namespace {

using testing::JobsTest;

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

  const DownloadJob stored = row(job);
  EXPECT_EQ(stored.Status, "added");
  EXPECT_EQ(stored.FileName, added.FileName);
  EXPECT_EQ(stored.Link, added.Link);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(JobsTest, TheSameLinkAddedTwiceMakesTwoJobs) {
  const JobRef first = addJob("https://host.example/same");
  const JobRef second = addJob("https://host.example/same");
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
  for (const std::string& other : {"0" + key, "+" + key, key + " ", key.substr(1), std::string()}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(jobs().FindJob(other), nullptr);
    jobs().PauseJob(other);
    jobs().DeleteJob(other);
  }
  EXPECT_TRUE(listed(jobs(), job));
}

TEST_F(JobsTest, PauseAndResumeActOnlyFromTheirOwnState) {
  struct Case {
    std::string from;
    bool pause;  // else resume
    std::string to;
  };
  const Case cases[] = {
      {"added", true, "added"},           {"error", true, "error"},
      {"downloaded", true, "downloaded"}, {"paused", true, "paused"},
      {"added", false, "added"},          {"downloading", false, "downloading"},
      {"error", false, "error"},          {"downloaded", false, "downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + (c.pause ? " pause" : " resume"));
    const JobRef job = addJob("https://host.example/" + c.from);
    job->Update([&](DownloadJob& j) { j.Status = c.from; });
    const std::string id = std::to_string(job->Get().ID);
    if (c.pause) {
      jobs().PauseJob(id);
    } else {
      jobs().ResumeJob(id, clientWithAccount(), db(), fastOptions());
    }
    EXPECT_EQ(job->Get().Status, c.to);
  }
  endTasks();
  EXPECT_TRUE(fake_.Requests().empty());  // no status task was started
}

TEST_F(JobsTest, UnknownIdentifiersChangeNothing) {
  const JobRef job = addJob("https://host.example/y");
  jobs().PauseJob("12345");
  jobs().ResumeJob("12345", clientWithAccount(), db(), fastOptions());
  jobs().DeleteJob("12345");
  EXPECT_EQ(jobs().ListJobs().size(), 1u);
  EXPECT_EQ(job->Get().Status, "added");
  endTasks();
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(JobsTest, DeleteTakesTheJobOutOfTheTableAndLeavesItsRow) {
  const JobRef kept = addJob("https://host.example/kept");
  const JobRef gone = addJob("https://host.example/gone");
  gone->Update([](DownloadJob& j) { j.Status = "downloaded"; });
  saveJob(*gone, db());
  jobs().DeleteJob(std::to_string(gone->Get().ID));
  EXPECT_FALSE(listed(jobs(), gone));
  EXPECT_TRUE(listed(jobs(), kept));
  EXPECT_EQ(jobs().FindJob(std::to_string(gone->Get().ID)), nullptr);
  EXPECT_EQ(row(gone).Status, "downloaded");
}

TEST_F(JobsTest, ARestartStartsWithAnEmptyTableWhateverTheRowsHold) {
  addJob("https://host.example/a");
  addJob("https://host.example/b");
  restart();
  EXPECT_TRUE(jobs().ListJobs().empty());
  auto count = db::Count<DownloadJob>(db());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
}

TEST_F(JobsTest, AListingIsACopyOfTheTable) {
  const JobRef job = addJob("https://host.example/c");
  const auto before = jobs().ListJobs();
  jobs().DeleteJob(std::to_string(job->Get().ID));
  ASSERT_EQ(before.size(), 1u);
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
    ASSERT_TRUE(db::DeleteWhere<debridlink::DebridAccount>(db(), "1 = 1", {}));
    std::vector<std::uint64_t> ids;
    for (const bool active : c.active) ids.push_back(storeAccount(active).ID);
    const auto account = getFirstActiveAccount(debridlink::AccountStore(db()));
    if (c.chosen < 0) {
      EXPECT_FALSE(account.has_value());
    } else {
      ASSERT_TRUE(account.has_value());
      EXPECT_EQ(account->ID, ids[static_cast<std::size_t>(c.chosen)]);
      EXPECT_TRUE(account->IsActive);
    }
  }
}

}  // namespace
}  // namespace download
