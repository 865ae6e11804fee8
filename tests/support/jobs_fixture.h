// The shared ground of the job tests: a fresh database on a temporary file, a job table of the
// test's own, a fake Debrid-Link service with one linked, active account, and a way to release
// a status task's cycles one at a time. Every test ends with its table, and so its tasks, gone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "debridlink/client.h"
#include "debridlink/records.h"
#include "download/download_job.h"
#include "download/download_jobs.h"
#include "download/job_handlers.h"
#include "download/status_sync.h"
#include "platform/client/client.h"
#include "platform/config/config.h"
#include "platform/tasks/clock.h"
#include "platform/timefmt/timefmt.h"
#include "tests/fakes/fake_debridlink.h"
#include "tests/support/fake_clock.h"
#include "tests/support/linked_account.h"
#include "tests/support/temp_db.h"

namespace download::testing {

// Polls `pred` until it holds or ten seconds pass; returns its last answer.
inline bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds a status task between its cycles until the test lets it go on: cycle n ends in
// WaitForCycle(n), and Step() lets the task start cycle n + 1; the end of the task's table lets
// it go as well. The task shares the state, so a Stepper may go out of scope before the task
// ends; from then on the task waits as the server's would.
class Stepper {
 public:
  Stepper() : state_(std::make_shared<State>()) {}
  ~Stepper() { Close(); }
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  SyncOptions Options() const {
    SyncOptions options;
    options.pollEvery = std::chrono::milliseconds(10);
    options.clock = state_;
    return options;
  }
  // True once the task has finished `cycles` cycles.
  bool WaitForCycle(int cycles) const {
    return eventually([&] { return Cycles() >= cycles; });
  }
  int Cycles() const {
    std::lock_guard lock(state_->mu);
    return state_->waiting;
  }
  void Step() {
    std::lock_guard lock(state_->mu);
    ++state_->released;
    state_->cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }

 private:
  // The system's clock but for its waits, each of which is held until the test steps it.
  struct State final : tasks::Clock {
    std::chrono::system_clock::time_point Now() const override {
      return tasks::SystemClock().Now();
    }
    std::chrono::steady_clock::time_point Steady() const override {
      return tasks::SystemClock().Steady();
    }
    bool Wait(std::chrono::milliseconds d, const std::stop_token& stop) const override {
      std::unique_lock lock(mu);
      const int mine = ++waiting;
      cv.wait(lock, stop, [&] { return closed || released >= mine; });
      if (!closed) return !stop.stop_requested();
      lock.unlock();
      return tasks::WaitFor(d, stop);
    }
    mutable std::mutex mu;  // guards the counters below
    mutable std::condition_variable_any cv;
    mutable int waiting = 0;
    int released = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

class JobsTest : public ::testing::Test {
 protected:
  static constexpr const char* kLinksPath = "/api/v2/downloader/links";
  static constexpr const char* kAddPath = "/api/v2/downloader/add";
  static constexpr const char* kTranscodePath = "/api/v2/stream/transcode";

  void SetUp() override {
    client::GlobalInit();
    jobs_ = std::make_unique<JobTable>();
    settings_.siteBaseURL = fake_.SiteURL();
    settings_.apiBaseURL = fake_.APIURL();
    settings_.clientID = "client-id";
    settings_.clientSecret = "client-secret";
    settings_.debridLinkDialect = config::DebridLinkDialect::Described;  // the fake's dialect
  }

  void TearDown() override {
    endTasks();
    db_.Close();
  }

  db::Db& db() { return *db_; }
  JobTable& jobs() { return *jobs_; }

  // Ends the test's job table as the process's ends: every task is asked to stop and waited
  // for. After it, what the tasks did is all there is to see.
  void endTasks() { jobs_.reset(); }
  // A restart of the process: the table ends, its tasks stopped, and a new one (whose ids come
  // from `clock`) is filled from the rows as the server does at start; "downloading" jobs are
  // followed with `options`.
  void restart(const SyncOptions& options, const tasks::Clock& clock = tasks::SystemClock()) {
    jobs_.reset();
    jobs_ = std::make_unique<JobTable>(clock);
    const Status restored = jobs_->RestoreJobs(
        db(), [&] { return ClientWithActiveAccount(db(), settings_); }, options);
    ASSERT_TRUE(restored) << restored.error().message;
  }

  // Stores an account linked at the fake, active or not, with a token valid for an hour.
  debridlink::DebridAccount storeAccount(bool active = true) {
    return testsupport::StoreLinkedAccount(db(), fake_, active);
  }

  debridlink::Client clientWithAccount() {
    debridlink::Client client = debridlink::NewClient(db(), settings_);
    client.SetAccount(storeAccount());
    return client;
  }

  JobRef addJob(const std::string& link) { return jobs().AddJob(link, 1, db()); }

  // Runs the start task here, on the test's thread; the status task it starts runs on its own.
  void start(const JobRef& job, SyncOptions options) {
    startDownload(job, job->Get().Link, clientWithAccount(), db(), std::move(options),
                  jobs().BackgroundTasks(), {});
  }

  SyncOptions fastOptions() const {
    SyncOptions options;
    options.pollEvery = std::chrono::milliseconds(10);
    return options;
  }

  // The job's row as the database holds it.
  DownloadJob row(const JobRef& job) {
    auto found = db::First<DownloadJob>(db(), "id = ?",
                                        {db::Value(static_cast<std::int64_t>(job->Get().ID))});
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : DownloadJob{};
  }

  bool hasRow(const JobRef& job) {
    auto count = db::Count<DownloadJob>(db(), "id = ?",
                                        {db::Value(static_cast<std::int64_t>(job->Get().ID))});
    EXPECT_TRUE(count) << count.error().message;
    return count && *count > 0;
  }

  // True once every task of the test's table has returned.
  bool tasksEnded() {
    return eventually([&] { return jobs().BackgroundTasks().Running() == 0; });
  }

  fakes::FakeDebridLink fake_;
  config::Settings settings_;
  // A clock for the ids of a restarted table that the test sets by hand; it outlives the table.
  testsupport::FakeClock idClock_;

 private:
  testsupport::TempDB db_{db::SchemasOf<debridlink::DebridAccount, download::DownloadJob>()};
  std::unique_ptr<JobTable> jobs_;  // ended before db_ and fake_, which its tasks use
};

}  // namespace download::testing
