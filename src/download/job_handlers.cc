/*
 * Turns requests about a job into calls on the job table, and builds the Debrid-Link clients its
 * tasks work with. Each Handle function returns a lambda that borrows the table and the Db, makes
 * its call and answers without waiting for the service. Whatever must reach the service first goes
 * through ClientWithActiveAccount, and a missing account becomes a 400 or an Invalid result. The
 * bulk functions look the account up once and copy that client for each job.
 */
#include "download/job_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "debridlink/client.h"
#include "download/status_sync.h"

namespace download {
namespace {

constexpr std::string_view kNoAccount = "Aucun compte actif";

void noContent(http::ResponseWriter& w) { w.WriteHeader(204); }

// Leaves `after` null, so that the table puts in its own Aftercare, and the clock at its default,
// the system's.
SyncOptions syncOptions(std::chrono::milliseconds pollEvery) {
  SyncOptions options;
  options.pollEvery = pollEvery;
  return options;
}

}  // namespace

// Reads the account from the Db at each call, so a change of active account takes effect at the
// next start or resume; tasks already running keep the client they were given.
std::optional<debridlink::Client> ClientWithActiveAccount(db::Db& db,
                                                          const config::Settings& settings) {
  auto account = getFirstActiveAccount(debridlink::AccountStore(db));
  if (!account) return std::nullopt;
  debridlink::Client client = debridlink::NewClient(db, settings);
  client.SetAccount(std::move(*account));
  return client;
}

Status LoadJobs(JobTable& jobs, db::Db& db, const config::Settings& settings,
                std::chrono::milliseconds pollEvery) {
  return jobs.RestoreJobs(
      db, [&] { return ClientWithActiveAccount(db, settings); }, syncOptions(pollEvery));
}

http::Handler HandlePauseJob(JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request& r) {
    jobs.PauseJob(r.Var("id"), db);
    noContent(w);
  };
}

http::Handler HandleDeleteJob(JobTable& jobs, db::Db& db) {
  return [&jobs, &db](http::ResponseWriter& w, http::Request& r) {
    jobs.DeleteJob(r.Var("id"), db);
    noContent(w);
  };
}

http::Handler HandleResumeJob(JobTable& jobs, db::Db& db, const config::Settings& settings,
                              std::chrono::milliseconds pollEvery) {
  // `pollEvery` is copied since the parameter is gone by the time a request comes; the rest is
  // held by reference and must outlive the handler.
  return [&jobs, &db, &settings, pollEvery](http::ResponseWriter& w, http::Request& r) {
    auto client = ClientWithActiveAccount(db, settings);
    // A paused copy needs no account: its file is known and only its own server is asked.
    const JobRef job = jobs.FindJob(r.Var("id"));
    // Read from a copy of the record, which may change before the next call. ResumeJob looks at
    // the state itself, and without a client it starts no status task.
    const bool pausedCopy = job != nullptr && JobTable::IsPausedCopy(job->Get());
    if (!client && !pausedCopy) return http::TextError(w, 400, kNoAccount);
    jobs.ResumeJob(r.Var("id"), std::move(client), db, syncOptions(pollEvery));
    noContent(w);
  };
}

http::Handler HandleStartJob(JobTable& jobs, db::Db& db, const config::Settings& settings,
                             std::chrono::milliseconds pollEvery) {
  return [&jobs, &db, &settings, pollEvery](http::ResponseWriter& w, http::Request& r) {
    const JobRef job = jobs.FindJob(r.Var("id"));
    if (job == nullptr) return http::TextError(w, 404, "Job not found");
    auto client = ClientWithActiveAccount(db, settings);
    if (!client) return http::TextError(w, 400, kNoAccount);
    // Any job can be started again, whatever its state: the link is submitted anew.
    jobs.StartJob(job, std::move(*client), db, syncOptions(pollEvery));
    noContent(w);
  };
}

Result<std::size_t> RestartFailedJobs(JobTable& jobs, db::Db& db, const config::Settings& settings,
                                      std::chrono::milliseconds pollEvery) {
  // The account is looked for first, as for a single start: without one nothing can start.
  auto first = ClientWithActiveAccount(db, settings);
  if (!first) return Fail(ErrorCode::Invalid, std::string(kNoAccount));
  // Each start task gets a client of its own (one thread per client), all for that account.
  const debridlink::Client model = std::move(*first);
  return jobs.StartJobsIn(
      StateText(JobState::kError), [&model] { return debridlink::Client(model); }, db,
      syncOptions(pollEvery));
}

Status StartAddedJobs(JobTable& jobs, const std::vector<JobRef>& started, db::Db& db,
                      const config::Settings& settings, std::chrono::milliseconds pollEvery) {
  // Comes before the account check: with nothing to start, a missing account is no failure.
  if (started.empty()) return {};
  auto first = ClientWithActiveAccount(db, settings);
  if (!first) return Fail(ErrorCode::Invalid, std::string(kNoAccount));
  const debridlink::Client model = std::move(*first);
  // StartJob takes its client by value, so passing the const `model` gives each task a copy of its
  // own.
  for (const JobRef& job : started) jobs.StartJob(job, model, db, syncOptions(pollEvery));
  return {};
}

}  // namespace download
