// posters: the film posters kept on disk, one file per TMDB poster path ("/abc.jpg" is kept as
// <dir>/abc.jpg), fetched once from the image service and served from disk after. Only poster
// paths of the service's form ("/" then letters, digits, "_" or "-", and a .jpg, .jpeg, .png or
// .webp extension) are fetched or looked up, so a path never names a file outside the folder.
// The folder is made on the first poster kept. A poster is written to a temporary file and
// renamed into place, so a reader never sees half an image.
// A scan never waits on a poster: it hands the poster paths of the films it wrote to Enqueue,
// and the store's own small queue (one thread, started with the first poster queued) fetches
// them after, each within the client's poster time limit; a host that keeps failing is paused by
// the client, and the posters queued meanwhile wait for a later scan or match.
// Threads: any number of threads may use one store at once. A fetch of a poster that another
//   thread is fetching waits for that one instead of asking again (fetches_->mu guards the set of
//   posters being fetched; it is never held across the exchange). queue_->mu guards the queue;
//   the queue's thread is stopped (its exchange cancelled) and joined when the store goes.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "library/tmdb.h"
#include "platform/result.h"

namespace library {

class PosterStore {
 public:
  // `dir`: where the posters live, e.g. "varnetto_data/posters" beside the database; `size`: the
  // image size fetched (a backdrop store keeps "w780").
  explicit PosterStore(std::filesystem::path dir,
                       std::string size = std::string(TMDBClient::kPosterSize));

  static bool ValidPosterPath(std::string_view posterPath);
  // The file of a kept poster, or nullopt when it has not been kept (or the path is not valid).
  std::optional<std::filesystem::path> Find(std::string_view posterPath) const;
  // Fetches the poster through `tmdb` unless it is kept already. An invalid path does nothing.
  Status Fetch(std::stop_token stop, const TMDBClient& tmdb, std::string_view posterPath) const;

  // Queues the poster at `posterPath` for the store's queue to fetch through `tmdb` (a copy,
  // which shares the client's pace); returns at once. Invalid, kept or queued paths do nothing.
  void Enqueue(const TMDBClient& tmdb, std::string posterPath) const;
  // Waits until the queue has fetched (or given up on) everything queued before the call.
  void WaitForQueue() const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  struct Queue;
  void runQueue(std::stop_token stop) const;

  Status keep(std::string_view posterPath, const std::string& bytes) const;

  struct Fetches {
    std::mutex mu;  // guards `running`
    std::condition_variable done;
    std::set<std::string, std::less<>> running;  // poster paths being fetched
  };

  std::filesystem::path dir_;
  std::string size_;
  std::unique_ptr<Fetches> fetches_;  // behind a pointer so that the store can move
  std::shared_ptr<Queue> queue_;      // likewise; its thread is the last member to go
};

// The data folder beside the database file at `dbPath`: "<its folder>/varnetto_data".
std::filesystem::path DataDirBeside(const std::string& dbPath);

}  // namespace library
