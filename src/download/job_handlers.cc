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

void HandlePauseJob(http::ResponseWriter& w, http::Request& r) {
  PauseJob(r.Var("id"));
  noContent(w);
}

void HandleDeleteJob(http::ResponseWriter& w, http::Request& r) {
  DeleteJob(r.Var("id"));
  noContent(w);
}

http::Handler HandleResumeJob(db::Db& db, const config::Settings& settings,
                              std::chrono::milliseconds pollEvery) {
  return [&db, &settings, pollEvery](http::ResponseWriter& w, http::Request& r) {
    auto client = clientWithActiveAccount(db, settings);
    if (!client) return http::TextError(w, 400, kNoAccount);
    ResumeJob(r.Var("id"), std::move(*client), db, syncOptions(settings, pollEvery));
    noContent(w);
  };
}

http::Handler HandleStartJob(db::Db& db, const config::Settings& settings,
                             std::chrono::milliseconds pollEvery) {
  return [&db, &settings, pollEvery](http::ResponseWriter& w, http::Request& r) {
    const JobRef job = FindJob(r.Var("id"));
    if (job == nullptr) return http::TextError(w, 404, "Job not found");
    auto client = clientWithActiveAccount(db, settings);
    if (!client) return http::TextError(w, 400, kNoAccount);
    // Any job can be started again, whatever its state: the link is submitted anew.
    std::string link = job->Get().Link;
    startTask([job, link = std::move(link), client = std::move(*client), &db,
               options = syncOptions(settings, pollEvery)]() mutable {
      startDownload(job, std::move(link), std::move(client), db, std::move(options));
    });
    noContent(w);
  };
}

}  // namespace download
