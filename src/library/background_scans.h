// background_scans: the scans that the library page starts, each running on a thread of its own
// with the library's matching (see scan_internal.h), at most one at a time per save path.
// Start on a save path whose scan is running gives that scan back; otherwise it starts a new one,
// which replaces the last one's status. The status of the last scan of each save path stays until
// the next one (or the end of the process), so the page can show its summary.
// Threads: call from any thread. mu_ guards the table and every status in it; it is held only to
//   copy a status in or out, never across a lookup or a database call. The scans' threads are
//   stopped (between files) and joined by the destructor, before the table goes.
// Ownership: made by the Catalog, which outlives it; the Db, the client and the poster store are
//   borrowed from there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "library/posters.h"
#include "library/scan_internal.h"
#include "library/tmdb.h"
#include "models/models.h"
#include "platform/result.h"

namespace library {

struct ScanSettings {
  int parallel = 1;  // lookups in flight at once, per scan
  // Where matched films' backdrops are kept (the Catalog's store); none: not fetched.
  const PosterStore* backdrops = nullptr;
};

struct ScanStatus {
  std::int64_t pathID = 0;
  std::string pathName;
  std::string path;
  bool running = false;
  ScanSummary summary;
  std::string current;  // the file being handled, "" when none
};

class BackgroundScans {
 public:
  BackgroundScans(db::Db& db, const TMDBClient& tmdb, const PosterStore& posters,
                  ScanSettings settings);
  ~BackgroundScans();
  BackgroundScans(const BackgroundScans&) = delete;
  BackgroundScans& operator=(const BackgroundScans&) = delete;

  // The scan of save path `pathID`: the running one, or a new one. NotFound "record not found"
  // when no save path has that id.
  Result<ScanStatus> Start(std::int64_t pathID);
  // Start for every save path; the statuses in save path order.
  Result<std::vector<ScanStatus>> StartAll();
  // The last scan of each save path that had one, in save path order.
  std::vector<ScanStatus> List() const;
  // Stops every running scan between two files (a search in flight is abandoned) and waits for
  // it; no scan starts after. The destructor does the same.
  void Stop();
  bool AnyRunning() const;

 private:
  struct Run {
    ScanStatus status;
    std::jthread thread;
  };
  ScanStatus startLocked(const models::PathDownload& path);

  db::Db& db_;
  const TMDBClient& tmdb_;
  const PosterStore& posters_;
  ScanSettings settings_;
  mutable std::mutex mu_;  // guards runs_ and every Run's status (not its thread, see ~)
  std::map<std::int64_t, std::shared_ptr<Run>> runs_;  // by save path id
  bool ending_ = false;  // set by the destructor under mu_: no scan starts after it
};

}  // namespace library
