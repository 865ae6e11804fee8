#include "library/background_scans.h"

#include <utility>

#include "query/query.h"

namespace library {

BackgroundScans::BackgroundScans(db::Db& db, const TMDBClient& tmdb, const PosterStore& posters,
                                 ScanSettings settings)
    : db_(db), tmdb_(tmdb), posters_(posters), settings_(settings) {}

BackgroundScans::~BackgroundScans() { Stop(); }

void BackgroundScans::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    for (auto& [id, run] : runs_) {
      run->thread.request_stop();
      threads.push_back(std::move(run->thread));
    }
  }
  // Joined without the lock: a scan's last progress report takes it.
  threads.clear();
}

Result<ScanStatus> BackgroundScans::Start(std::int64_t pathID) {
  const auto q = query::Use(db_);
  const models::PathDownload path = TRY(q.PathDownload.Where(q.PathDownload.ID.Eq(pathID)).First());
  std::lock_guard lock(mu_);
  return startLocked(path);
}

Result<std::vector<ScanStatus>> BackgroundScans::StartAll() {
  const auto q = query::Use(db_);
  const std::vector<models::PathDownload> paths =
      TRY(q.PathDownload.Order(q.PathDownload.ID.Asc()).Find());
  std::vector<ScanStatus> started;
  std::lock_guard lock(mu_);
  started.reserve(paths.size());
  for (const auto& path : paths) started.push_back(startLocked(path));
  return started;
}

ScanStatus BackgroundScans::startLocked(const models::PathDownload& path) {
  std::shared_ptr<Run>& slot = runs_[path.ID];
  if (slot && slot->status.running) return slot->status;
  if (ending_) return slot ? slot->status : ScanStatus{};
  // The last scan of this path has ended; its thread is done and joins at once with it.
  auto run = std::make_shared<Run>();
  run->status.pathID = path.ID;
  run->status.pathName = path.PathName;
  run->status.path = path.Path;
  run->status.running = true;
  ScanStatus started = run->status;
  // The thread holds the run by plain pointer: the run is destroyed only after its thread is
  // joined (when a later scan replaces it, or by ~BackgroundScans), never by the thread itself.
  run->thread = std::jthread([this, run = run.get(), root = path.Path](std::stop_token stop) {
    ScanOptions options;
    options.libraryMatching = true;
    options.parallel = settings_.parallel;
    options.backdrops = settings_.backdrops;
    options.stop = stop;
    options.progress = [this, run](const ScanSummary& summary, const std::string& current) {
      std::lock_guard lock(mu_);
      run->status.summary = summary;
      run->status.current = current;
    };
    const ScanSummary summary = RunScan(db_, tmdb_, posters_, root, options);
    std::lock_guard lock(mu_);
    run->status.summary = summary;
    run->status.current.clear();
    run->status.running = false;
  });
  slot = std::move(run);
  return started;
}

std::vector<ScanStatus> BackgroundScans::List() const {
  std::lock_guard lock(mu_);
  std::vector<ScanStatus> out;
  for (const auto& [id, run] : runs_) {
    if (run) out.push_back(run->status);
  }
  return out;
}

bool BackgroundScans::AnyRunning() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, run] : runs_) {
    if (run && run->status.running) return true;
  }
  return false;
}

}  // namespace library
