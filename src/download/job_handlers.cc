#include "download/job_handlers.h"

#include <optional>
#include <utility>

#include "debridlink/client.h"
#include "download/status_sync.h"

namespace download {
namespace {

constexpr std::string_view kNoAccount = "Aucun compte actif";

void noContent(http::ResponseWriter& w) { w.WriteHeader(204); }

// A fresh client carrying the newest active account, or nullopt when there is none.
std::optional<debridlink::Client> clientWithActiveAccount(db::Db& db,
                                                          const config::Settings& settings) {
  auto account = getFirstActiveAccount(debridlink::AccountStore(db));
  if (!account) return std::nullopt;
  debridlink::Client client = debridlink::NewClient(db, settings);
  client.SetAccount(std::move(*account));
  return client;
}

SyncOptions syncOptions(const config::Settings& settings, std::chrono::milliseconds pollEvery) {
  SyncOptions options;
  options.siteBaseURL = settings.siteBaseURL;
  options.pollEvery = pollEvery;
  return options;
}

}  // namespace

http::Handler HandlePauseJob(JobTable& jobs) {
  return [&jobs](http::ResponseWriter& w, http::Request& r) {
    jobs.PauseJob(r.Var("id"));
    noContent(w);
  };
}

http::Handler HandleDeleteJob(JobTable& jobs) {
  return [&jobs](http::ResponseWriter& w, http::Request& r) {
    jobs.DeleteJob(r.Var("id"));
    noContent(w);
  };
}

http::Handler HandleResumeJob(JobTable& jobs, db::Db& db, const config::Settings& settings,
                              std::chrono::milliseconds pollEvery) {
  return [&jobs, &db, &settings, pollEvery](http::ResponseWriter& w, http::Request& r) {
    auto client = clientWithActiveAccount(db, settings);
    if (!client) return http::TextError(w, 400, kNoAccount);
    jobs.ResumeJob(r.Var("id"), std::move(*client), db, syncOptions(settings, pollEvery));
    noContent(w);
  };
}

http::Handler HandleStartJob(JobTable& jobs, db::Db& db, const config::Settings& settings,
                             std::chrono::milliseconds pollEvery) {
  return [&jobs, &db, &settings, pollEvery](http::ResponseWriter& w, http::Request& r) {
    const JobRef job = jobs.FindJob(r.Var("id"));
    if (job == nullptr) return http::TextError(w, 404, "Job not found");
    auto client = clientWithActiveAccount(db, settings);
    if (!client) return http::TextError(w, 400, kNoAccount);
    // Any job can be started again, whatever its state: the link is submitted anew.
    std::string link = job->Get().Link;
    Tasks& tasks = jobs.BackgroundTasks();
    tasks.Start([job, link = std::move(link), client = std::move(*client), &db, &tasks,
                 options = syncOptions(settings, pollEvery)](std::stop_token stop) mutable {
      startDownload(job, std::move(link), std::move(client), db, std::move(options), tasks, stop);
    });
    noContent(w);
  };
}

}  // namespace download
