/*
 * Keeps poster images as files and fetches the ones not yet there. Enqueue filters a path and
 * hands it to one background thread, which calls Fetch; Fetch lets one caller per path through to
 * the client, and keep writes the bytes to a temporary file and renames it. The file on disk is
 * the only record that a poster is kept, so Find is asked again wherever another thread may have
 * finished meanwhile. Two separate locks guard the queue and the set of running fetches, and
 * neither is held during a download.
 */
#include "library/posters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "platform/sys/sys.h"

namespace library {
namespace {

// Counts the stem alone, without the slash and the extension.
constexpr std::size_t kMaxNameLength = 128;

// Neither "." nor "/" passes, so the stem stays a single path component.
bool validName(std::string_view stem) {
  return !stem.empty() && stem.size() <= kMaxNameLength &&
         std::all_of(stem.begin(), stem.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
         });
}

// Reads errno, so call it before anything else can change it.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + sys::ErrnoText(errno);
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the loop goes on with the rest. A signal only
  // repeats the call; a result of 0 counts as failure, or the loop might never end.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct PosterStore::Queue {
  std::mutex mu;  // guards everything below but the thread
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any changed;
  std::deque<std::pair<TMDBClient, std::string>> waiting;  // client, poster path
  // A path stays here until its fetch has ended, not just until it leaves `waiting`; that is how
  // WaitForQueue also covers the poster in progress.
  std::set<std::string, std::less<>> queued;               // paths waiting or being fetched
  std::jthread thread;  // started with the first poster queued; stopped and joined when the
                        // queue goes (declared last: it goes first)
};

PosterStore::PosterStore(std::filesystem::path dir, std::string size)
    : dir_(std::move(dir)),
      size_(std::move(size)),
      fetches_(std::make_unique<Fetches>()),
      queue_(std::make_shared<Queue>()) {}

void PosterStore::Enqueue(const TMDBClient& tmdb, std::string posterPath) const {
  if (!ValidPosterPath(posterPath) || Find(posterPath)) return;
  std::lock_guard lock(queue_->mu);
  // A path already waiting or being fetched is not added twice.
  if (!queue_->queued.insert(posterPath).second) return;
  queue_->waiting.emplace_back(tmdb, std::move(posterPath));
  // Tested under the lock, so two callers cannot both start a thread.
  if (!queue_->thread.joinable()) {
    queue_->thread = std::jthread([this](std::stop_token stop) { runQueue(std::move(stop)); });
  }
  // WaitForQueue sleeps on the same condition, so waking just one sleeper could miss the queue's
  // thread.
  queue_->changed.notify_all();
}

void PosterStore::WaitForQueue() const {
  std::unique_lock lock(queue_->mu);
  // Waits for an empty set, so posters added during the wait prolong it.
  queue_->changed.wait(lock, [&] { return queue_->queued.empty(); });
}

void PosterStore::runQueue(std::stop_token stop) const {
  std::unique_lock lock(queue_->mu);
  while (!stop.stop_requested()) {
    // False means that a stop was asked for while nothing was waiting.
    if (!queue_->changed.wait(lock, stop, [&] { return !queue_->waiting.empty(); })) break;
    auto [tmdb, posterPath] = std::move(queue_->waiting.front());
    queue_->waiting.pop_front();
    // Released for the download, so that Enqueue does not block on the network.
    lock.unlock();
    // A poster that cannot be fetched leaves its film with the placeholder; the match stands.
    (void)Fetch(stop, tmdb, posterPath);
    lock.lock();
    // Done after a failure too, so the path can be queued again later.
    queue_->queued.erase(posterPath);
    queue_->changed.notify_all();
  }
}

// The extension must be in lower case, and the name may hold just one dot: "/a.b.jpg" is refused
// because its stem is "a.b".
bool PosterStore::ValidPosterPath(std::string_view posterPath) {
  if (!posterPath.starts_with('/')) return false;
  const std::string_view name = posterPath.substr(1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  const bool image = ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
  return image && validName(name.substr(0, dot));
}

std::optional<std::filesystem::path> PosterStore::Find(std::string_view posterPath) const {
  if (!ValidPosterPath(posterPath)) return std::nullopt;
  std::filesystem::path file = dir_ / std::string(posterPath.substr(1));
  std::error_code ec;
  // With the error code, a missing or unreadable file gives false instead of an exception.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

Status PosterStore::Fetch(std::stop_token stop, const TMDBClient& tmdb,
                          std::string_view posterPath) const {
  if (!ValidPosterPath(posterPath)) return {};
  {
    std::unique_lock lock(fetches_->mu);
    fetches_->done.wait(lock, [&] { return !fetches_->running.contains(posterPath); });
    // If the fetch waited for succeeded, the file is there now; if it failed, this caller tries
    // for itself. Checking and claiming the path under one lock keeps two callers from both
    // starting.
    if (Find(posterPath)) return {};
    fetches_->running.emplace(posterPath);
  }
  auto image = tmdb.FetchImage(std::move(stop), size_, posterPath);
  Status kept = image ? keep(posterPath, image->bytes) : Status(std::move(image).error());
  {
    std::lock_guard lock(fetches_->mu);
    fetches_->running.erase(fetches_->running.find(posterPath));
  }
  // Wakes all, since the sleepers may be waiting for different paths.
  fetches_->done.notify_all();
  return kept;
}

Status PosterStore::keep(std::string_view posterPath, const std::string& bytes) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Fail(ErrorCode::Internal, "mkdir " + dir_.string() + ": " + ec.message());
  // In the target folder, so the rename stays within one file system. mkstemp replaces the six X
  // in place, so `temp` then holds the real name.
  std::string temp = (dir_ / ".poster-XXXXXX").string();
  sys::Fd fd(::mkstemp(temp.data()));
  if (!fd) return Fail(ErrorCode::Internal, errnoText("mkstemp " + temp));
  // mkstemp creates the file for its owner alone; 0644 lets other users read it.
  const bool written = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), 0644) == 0;
  // Closed by hand because close can report a late write error; release keeps the Fd from closing
  // it again.
  const bool closed = ::close(fd.release()) == 0;
  const std::filesystem::path target = dir_ / std::string(posterPath.substr(1));
  if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
    // Built before unlink, which may overwrite errno.
    const Error failed = Fail(ErrorCode::Internal, errnoText("write " + target.string()));
    ::unlink(temp.c_str());
    return failed;
  }
  return {};
}

// A bare file name has an empty parent, which gives the relative path "varnetto_data".
std::filesystem::path DataDirBeside(const std::string& dbPath) {
  return std::filesystem::path(dbPath).parent_path() / "varnetto_data";
}

}  // namespace library
