#include "download/copy_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "models/models.h"
#include "platform/client/client.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "query/query.h"

namespace download {
namespace {

using Clock = std::chrono::steady_clock;

// How often a copy's progress reaches the job in memory, and its row.
constexpr std::chrono::milliseconds kShowEvery{250};
constexpr std::chrono::milliseconds kSaveEvery{2000};
// The shortest time over which a speed is measured.
constexpr std::chrono::milliseconds kSpeedWindow{1000};
constexpr std::chrono::seconds kNotifyLimit{10};

// What a kill -9 loses of a copy is what was received but not yet written: the socket's receive
// buffer (the kernel keeps up to twice what is asked for) and the piece being written. Together
// they stay under 1 MB, so that a copy taken up after a crash fetches at most that again. Left
// to itself the kernel grows the buffer to tens of megabytes on a fast link. The cost: the window
// offered to the server is a few hundred kilobytes, which bounds the speed on a link of long
// round trips (about 15 to 30 MB/s at 20 ms).
constexpr int kReceiveBuffer = 320 << 10;
constexpr long kPieceBytes = 256L << 10;
static_assert(2L * kReceiveBuffer + kPieceBytes < 1000L * 1000L);
constexpr std::int64_t kWriteBackEvery = std::int64_t{8} << 20;

std::string errnoText(int err) { return std::strerror(err); }

// "1 234 567" in French: a narrow no-break space between thousands.
std::string decimalComma(double value, int decimals) {
  std::string text = std::to_string(value);
  const std::size_t dot = text.find('.');
  if (decimals == 0) return text.substr(0, dot);
  text = text.substr(0, dot + 1 + static_cast<std::size_t>(decimals));
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// A whole number of at most 18 decimal digits.
std::optional<std::int64_t> digitsValue(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Content-Range "bytes a-b/total": a and total (-1 when "*").
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t total = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  ContentRange range;
  const auto first = digitsValue(text.substr(0, dash));
  if (!first) return std::nullopt;
  range.first = *first;
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    const auto n = digitsValue(total);
    if (!n) return std::nullopt;
    range.total = *n;
  }
  return range;
}

std::optional<std::chrono::seconds> retryAfterOf(const client::Response& head) {
  const auto seconds = digitsValue(head.Header("Retry-After"));  // not an HTTP date
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

std::string sizeMismatch(std::int64_t got, std::int64_t announced) {
  return "le fichier reçu fait " + SizeText(got) + " (" + std::to_string(got) +
         " octets), Debrid-Link en annonçait " + std::to_string(announced);
}

// The state of one attempt, shared by the callbacks.
struct Attempt {
  int fd = -1;
  std::int64_t size = 0;           // announced; 0 unknown
  std::int64_t pos = 0;            // bytes on disk
  std::int64_t writtenBackTo = 0;  // where the last write-back asked for ends
  FetchOutcome outcome;
  bool decided = false;  // onHead settled the outcome (refused body)
  int writeErrno = 0;
  std::string sinkReason;
  const std::function<bool(std::int64_t)>* onProgress = nullptr;
  bool stoppedByCaller = false;
  // Once it fires nothing more is written: after a pause, the resumed copy may be writing the part.
  std::stop_token stop;
};

void decide(Attempt& a, FetchOutcome::Kind kind, std::string reason) {
  a.decided = true;
  a.outcome.kind = kind;
  a.outcome.reason = std::move(reason);
}

bool restartFromZero(Attempt& a) {
  if (::ftruncate(a.fd, 0) != 0) {
    a.writeErrno = errno;
    return false;
  }
  a.pos = 0;
  a.writtenBackTo = 0;
  a.outcome.startedAt = 0;
  return true;
}

// Reads the answer's head: whether its body continues the part, starts it anew, or is refused.
bool acceptHead(Attempt& a, const client::Response& head) {
  const long status = head.status;
  if (status == 206) {
    const auto range = parseContentRange(head.Header("Content-Range"));
    if (!range || range->first != a.pos) {
      // Not where the part ends: start over rather than splice in the wrong bytes.
      if (!restartFromZero(a)) return false;
      decide(a, FetchOutcome::Kind::Retry, "réponse partielle inattendue, reprise depuis le début");
      return false;
    }
    if (a.size > 0 && range->total >= 0 && range->total != a.size) {
      decide(a, FetchOutcome::Kind::Fail, sizeMismatch(range->total, a.size));
      return false;
    }
    return true;
  }
  if (status == 200) {
    // The server ignored the Range: its body is the whole file.
    if (a.pos > 0 && !restartFromZero(a)) return false;
    const auto length = digitsValue(head.Header("Content-Length"));
    if (a.size > 0 && length && *length != a.size) {
      decide(a, FetchOutcome::Kind::Fail, sizeMismatch(*length, a.size));
      return false;
    }
    return true;
  }
  if (status == 416 && a.size > 0 && a.pos == a.size) {
    decide(a, FetchOutcome::Kind::Complete, "");
    return false;
  }
  const std::string reason = "le serveur de fichiers a répondu " + std::to_string(status);
  if (status == 416) {
    if (!restartFromZero(a)) return false;
    decide(a, FetchOutcome::Kind::Retry, reason);
  } else if (status == 408 || status == 429 || status >= 500) {
    a.outcome.retryAfter = retryAfterOf(head);
    decide(a, FetchOutcome::Kind::Retry, reason);
  } else {
    decide(a, FetchOutcome::Kind::Fail, reason);
  }
  return false;
}

// Asks the disk to write what the part holds so far, every kWriteBackEvery: the pages are then
// written while the copy goes on instead of all at the final fdatasync, and the dirty pages of
// a copy of gigabytes do not pile up. Advice only: a failure changes nothing (the fdatasync at
// the end is what counts).
void startWriteBack(Attempt& a) {
  if (a.pos - a.writtenBackTo < kWriteBackEvery) return;
  (void)::sync_file_range(a.fd, a.writtenBackTo, a.pos - a.writtenBackTo, SYNC_FILE_RANGE_WRITE);
  a.writtenBackTo = a.pos;
}

bool writeAll(Attempt& a, std::string_view piece) {
  if (a.stop.stop_requested()) {
    a.stoppedByCaller = true;
    return false;
  }
  if (a.size > 0 && a.pos + static_cast<std::int64_t>(piece.size()) > a.size) {
    a.sinkReason =
        sizeMismatch(a.pos + static_cast<std::int64_t>(piece.size()), a.size) + " (au moins)";
    return false;
  }
  while (!piece.empty()) {
    const ssize_t n = ::pwrite(a.fd, piece.data(), piece.size(), a.pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      a.writeErrno = errno;
      return false;
    }
    a.pos += n;
    a.outcome.fetched += n;
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  startWriteBack(a);
  if (!(*a.onProgress)(a.pos)) {
    a.stoppedByCaller = true;
    return false;
  }
  return true;
}

// Where a finished attempt leaves the part.
FetchOutcome settle(Attempt& a, const Result<client::Response>& done) {
  if (a.stoppedByCaller) {
    a.outcome.kind = FetchOutcome::Kind::Stopped;
    return a.outcome;
  }
  if (a.writeErrno != 0) {
    a.outcome.kind = FetchOutcome::Kind::Fail;
    a.outcome.reason = a.writeErrno == ENOSPC ? "le disque est plein"
                                              : "écriture impossible : " + errnoText(a.writeErrno);
    return a.outcome;
  }
  if (!a.sinkReason.empty()) {
    a.outcome.kind = FetchOutcome::Kind::Fail;
    a.outcome.reason = a.sinkReason;
    return a.outcome;
  }
  if (a.decided) return a.outcome;
  if (!done) {
    if (done.error().code == ErrorCode::Cancelled) {
      a.outcome.kind = FetchOutcome::Kind::Stopped;
      return a.outcome;
    }
    a.outcome.kind = FetchOutcome::Kind::Retry;
    a.outcome.reason = "connexion au serveur de fichiers : " + done.error().message;
    return a.outcome;
  }
  if (a.size > 0 && a.pos < a.size) {
    a.outcome.kind = FetchOutcome::Kind::Retry;
    a.outcome.reason =
        "la connexion s'est terminée à " + SizeText(a.pos) + " sur " + SizeText(a.size);
    return a.outcome;
  }
  if (::fdatasync(a.fd) != 0) {
    a.outcome.kind = FetchOutcome::Kind::Fail;
    a.outcome.reason = "écriture impossible : " + errnoText(errno);
    return a.outcome;
  }
  a.outcome.kind = FetchOutcome::Kind::Complete;
  return a.outcome;
}

// ---- the job's side ----

// Folds each reading of the bytes on disk into the job: the measured speed, shown every
// kShowEvery and saved every kSaveEvery.
class ProgressMeter {
 public:
  ProgressMeter(SharedJob& job, db::Db& db, std::int64_t startBytes)
      : job_(job), db_(db), sampleBytes_(startBytes) {}

  bool operator()(std::int64_t bytes) {
    if (job_.Removed()) return false;
    const auto now = Clock::now();
    if (now - sampleAt_ >= kSpeedWindow) {
      const double seconds = std::chrono::duration<double>(now - sampleAt_).count();
      const double rate = static_cast<double>(bytes - sampleBytes_) / seconds;
      // Smoothed, so that one slow second does not make the time left jump.
      speed_ = speed_ <= 0 ? rate : 0.6 * speed_ + 0.4 * rate;
      sampleAt_ = now;
      sampleBytes_ = bytes;
    }
    if (now - shownAt_ >= kShowEvery) {
      shownAt_ = now;
      const auto speed = static_cast<std::int64_t>(speed_);
      job_.Update([bytes, speed](DownloadJob& j) {
        j.CopyBytes = bytes;
        j.CopySpeed = speed;
      });
    }
    if (now - savedAt_ >= kSaveEvery) {
      savedAt_ = now;
      job_.Save(db_);
    }
    return true;
  }

 private:
  SharedJob& job_;
  db::Db& db_;
  Clock::time_point sampleAt_ = Clock::now();
  Clock::time_point shownAt_ = Clock::now();
  Clock::time_point savedAt_ = Clock::now();
  std::int64_t sampleBytes_ = 0;
  double speed_ = 0;
};

std::int64_t fileLength(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

std::filesystem::path partOf(const std::string& target) { return target + ".part"; }

// "Film (2).mkv" for the second file named "Film.mkv".
std::string numbered(const std::string& name, int n) {
  const std::size_t dot = name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// The target in `folder` for `name`: the first of name, "name (2)"... that neither a file nor
// another copy's part holds.
std::string freeTarget(const std::string& folder, const std::string& name) {
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = folder + "/" + (n == 1 ? name : numbered(name, n));
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec) &&
        !std::filesystem::exists(partOf(candidate), ec)) {
      return candidate;
    }
  }
  return folder + "/" + numbered(name, 1000);
}

std::optional<models::PathDownload> savePathOf(db::Db& db, std::int64_t id) {
  const auto q = query::Use(db);
  auto found = q.PathDownload.Where(q.PathDownload.ID.Eq(id)).First();
  if (!found) return std::nullopt;
  return std::move(*found);
}

void finishFailed(SharedJob& job, db::Db& db, const SyncOptions& options, const std::string& why,
                  std::stop_token stop) {
  job.Update([&why](DownloadJob& j) {
    j.CopyState = std::string(kCopyFailed);
    j.CopyError = why;
    j.CopySpeed = 0;
  });
  job.Save(db);
  Notify(options, "Échec du téléchargement de « " + NotifiedName(job.Get()) + " » : " + why,
         std::move(stop));
}

// Every attempt at the part, until it is complete, fails for good, or the task stops. Gives the
// reason of a failure, "" once complete, nullopt when stopped.
std::optional<std::string> fetchWithRetries(SharedJob& job, db::Db& db, const SyncOptions& options,
                                            const std::string& url, const std::string& target,
                                            std::int64_t size, std::stop_token stop) {
  const RetryPolicy policy = options.after ? options.after->retry : RetryPolicy{};
  for (int attempt = 1;; ++attempt) {
    ProgressMeter meter(job, db, fileLength(partOf(target)));
    const FetchOutcome outcome = FetchPart(url, partOf(target), size, std::ref(meter), stop);
    switch (outcome.kind) {
      case FetchOutcome::Kind::Complete:
        return "";
      case FetchOutcome::Kind::Stopped:
        return std::nullopt;
      case FetchOutcome::Kind::Fail:
        return outcome.reason;
      case FetchOutcome::Kind::Retry:
        break;
    }
    if (attempt >= policy.maxAttempts) {
      return outcome.reason + " (" + std::to_string(attempt) + " essais)";
    }
    const auto wait = RetryWait(policy, attempt + 1, outcome.retryAfter);
    const std::int64_t onDisk = fileLength(partOf(target));
    job.Update([&](DownloadJob& j) {
      NoteAttempt(j, attempt, outcome.reason, wait);
      j.CopyBytes = onDisk;
      j.CopySpeed = 0;
    });
    job.Save(db);
    WaitAsTold(options, wait, stop);
    if (stop.stop_requested() || job.Removed()) return std::nullopt;
  }
}

// The free space, then every attempt at the part (fetchWithRetries): the reason of a failure,
// "" once the part is complete, nullopt when stopped.
std::optional<std::string> copyPart(SharedJob& job, db::Db& db, const SyncOptions& options,
                                    std::stop_token stop) {
  const DownloadJob record = job.Get();
  const std::string folder = std::filesystem::path(record.SavedFile).parent_path().string();
  const std::int64_t onDisk = fileLength(partOf(record.SavedFile));
  if (record.CopySize > 0 && record.CopySize > onDisk) {
    const auto freeBytes = FreeBytes(folder);
    if (!freeBytes) return freeBytes.error().message;
    const std::int64_t needed = record.CopySize - onDisk;
    if (*freeBytes < needed) {
      const auto path = savePathOf(db, record.PathID);
      const std::string folderName = path && !path->PathName.empty() ? path->PathName : folder;
      return NoSpaceMessage(folderName, folder, *freeBytes, needed);
    }
  }
  job.Update([onDisk](DownloadJob& j) {
    j.CopyState = std::string(kCopyCopying);
    j.CopyBytes = onDisk;
  });
  job.Save(db);
  return fetchWithRetries(job, db, options, record.DownloadURL, record.SavedFile, record.CopySize,
                          std::move(stop));
}

// The target is there with the announced size and no part beside it: the copy was renamed.
bool completeUnderItsName(const DownloadJob& job) {
  std::error_code ec;
  return !job.SavedFile.empty() && job.CopySize > 0 &&
         !std::filesystem::exists(partOf(job.SavedFile), ec) &&
         fileLength(job.SavedFile) == job.CopySize;
}

// Why a complete copy is not in the library, in French ("" when it is, or nobody imports).
struct Imported {
  std::optional<std::int64_t> film;
  std::string whyNot;
};
Imported importCopy(const SyncOptions& options, const std::string& file, std::stop_token stop) {
  if (!options.after->importFile) return {};
  auto imported = options.after->importFile(file, std::move(stop));
  if (!imported) return {std::nullopt, imported.error().message};
  if (!*imported) {
    return {std::nullopt,
            "la bibliothèque n'y reconnaît pas de film (ce n'est pas une vidéo, ou c'est un "
            "extrait)"};
  }
  return {*imported, ""};
}

// The copy is on disk under its name: into the library, then the link and the notification.
// A copy the library does not take stays "copied", saying why, never "done".
void finishDone(SharedJob& job, debridlink::Client* client, db::Db& db, const SyncOptions& options,
                std::stop_token stop) {
  const DownloadJob record = job.Get();
  const Imported imported = importCopy(options, record.SavedFile, stop);
  if (stop.stop_requested()) return;  // copied: the next start imports it
  const std::string notAdded = "Copié dans le dossier, mais pas ajouté à la bibliothèque : ";
  job.Update([&](DownloadJob& j) {
    j.CopyState = std::string(imported.whyNot.empty() ? kCopyDone : kCopyCopied);
    j.CopyBytes = fileLength(j.SavedFile);
    j.CopySpeed = 0;
    j.FilmID = imported.film.value_or(0);
    j.CopyError = imported.whyNot.empty() ? "" : notAdded + imported.whyNot;
  });
  job.Save(db);
  if (options.after->removeDone && client != nullptr && !record.RemoteID.empty()) {
    // Whether the removal worked changes nothing: the file is here either way.
    (void)client->RemoveLinks(stop, std::vector<std::string>{record.RemoteID});
  }
  const std::string name = NotifiedName(record);
  if (imported.film) {
    Notify(options, "« " + name + " » est dans la bibliothèque.", stop);
  } else if (!imported.whyNot.empty()) {
    Notify(options,
           "« " + name + " » est copié dans " + record.SavedFile +
               ", mais pas ajouté à la bibliothèque : " + imported.whyNot,
           stop);
  } else {
    Notify(options, "« " + name + " » est copié dans " + record.SavedFile + ".", stop);
  }
}

}  // namespace

bool CopyUnderWay(const DownloadJob& job) {
  return job.CopyState == kCopyWaiting || job.CopyState == kCopyCopying;
}

void ForgetCopyOutcome(DownloadJob& job) {
  job.CopyState.clear();
  job.CopyError.clear();
  job.CopySpeed = 0;
  job.Attempts.clear();
}

std::string SafeFileName(std::string_view name, std::uint64_t jobID) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string safe;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    safe += c;
  }
  while (!safe.empty() && (safe.front() == '.' || safe.front() == ' ')) safe.erase(0, 1);
  while (!safe.empty() && safe.back() == ' ') safe.pop_back();
  // A name this long would be refused by the file system with its ".part".
  if (safe.size() > 200) safe.resize(200);
  if (safe.empty()) return "telechargement-" + std::to_string(jobID);
  return safe;
}

std::string SizeText(std::int64_t bytes) {
  constexpr double kKo = 1024.0, kMo = kKo * 1024, kGo = kMo * 1024;
  const auto b = static_cast<double>(bytes);
  if (b >= kGo) return decimalComma(b / kGo, 1) + " Go";
  if (b >= kMo) return decimalComma(b / kMo, b >= 100 * kMo ? 0 : 1) + " Mo";
  if (b >= kKo) return decimalComma(b / kKo, 0) + " Ko";
  return std::to_string(bytes) + " octets";
}

std::string NoSpaceMessage(std::string_view folderName, std::string_view folder,
                           std::int64_t freeBytes, std::int64_t needed) {
  return "Espace insuffisant dans « " + std::string(folderName) + " » (" + std::string(folder) +
         ") : " + SizeText(freeBytes) + " libres, " + SizeText(needed) + " nécessaires";
}

Result<std::int64_t> FreeBytes(const std::filesystem::path& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) {
    return Fail(ErrorCode::Internal, "dossier " + folder.string() + " : " + errnoText(errno));
  }
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

FetchOutcome FetchPart(const std::string& url, const std::filesystem::path& part, std::int64_t size,
                       const std::function<bool(std::int64_t)>& onProgress, std::stop_token stop) {
  FetchOutcome failed;
  sys::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    failed.reason =
        "écriture impossible dans " + part.parent_path().string() + " : " + errnoText(errno);
    return failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    failed.reason = "écriture impossible : " + errnoText(errno);
    return failed;
  }
  Attempt a;
  a.fd = fd.get();
  a.size = size;
  a.pos = st.st_size;
  a.onProgress = &onProgress;
  a.stop = stop;
  // Longer than announced: not the file it should be, so it is fetched anew.
  if (size > 0 && a.pos > size && !restartFromZero(a)) return settle(a, client::Response{});
  a.outcome.startedAt = a.pos;
  if (size > 0 && a.pos == size) {
    a.outcome.kind = FetchOutcome::Kind::Complete;
    return a.outcome;
  }

  client::Request request;
  request.url = url;
  if (a.pos > 0) request.headers = {{"Range", "bytes=" + std::to_string(a.pos) + "-"}};
  client::StreamHooks hooks;
  hooks.onHead = [&a](const client::Response& head) { return acceptHead(a, head); };
  hooks.onBody = [&a](std::string_view piece) { return writeAll(a, piece); };
  hooks.receiveBuffer = kReceiveBuffer;
  hooks.pieceBytes = kPieceBytes;
  const auto done = client::Stream(request, hooks, std::move(stop));
  return settle(a, done);
}

std::chrono::milliseconds RetryWait(const RetryPolicy& policy, int next,
                                    std::optional<std::chrono::seconds> retryAfter) {
  if (retryAfter) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(*retryAfter, kLongestRetryAfter));
  }
  std::chrono::milliseconds wait = policy.firstWait;
  for (int n = 2; n < next && wait < policy.longestWait; ++n) wait *= 2;
  return std::min(wait, policy.longestWait);
}

void NoteAttempt(DownloadJob& job, int attempt, std::string_view reason,
                 std::chrono::milliseconds wait) {
  const auto seconds = (wait.count() + 999) / 1000;
  std::string line = "Essai " + std::to_string(attempt) + " : " + std::string(reason) +
                     " ; nouvel essai dans " + std::to_string(seconds) + " s";
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < job.Attempts.size()) {
    const std::size_t end = job.Attempts.find('\n', from);
    lines.push_back(job.Attempts.substr(from, end == std::string::npos ? end : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  lines.push_back(std::move(line));
  if (lines.size() > kMaxAttemptLines) lines.erase(lines.begin(), lines.end() - kMaxAttemptLines);
  job.Attempts.clear();
  for (const std::string& l : lines) {
    if (!job.Attempts.empty()) job.Attempts += '\n';
    job.Attempts += l;
  }
}

void WaitAsTold(const SyncOptions& options, std::chrono::milliseconds d, std::stop_token stop) {
  options.clock->Wait(d, stop);
}

std::string NotifiedName(const DownloadJob& job) {
  if (!job.SavedFile.empty()) return std::filesystem::path(job.SavedFile).filename().string();
  if (!job.FileName.empty() && !job.FileName.starts_with("file_from_")) return job.FileName;
  return job.Link;
}

void Notify(const SyncOptions& options, const std::string& text, std::stop_token stop) {
  if (!options.after || options.after->notifyURL.empty()) return;
  client::Request request;
  request.method = "POST";
  request.url = options.after->notifyURL;
  request.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  request.body = text;
  request.timeout = kNotifyLimit;
  const auto sent = client::Do(request, std::move(stop));
  // The address may carry a secret (an ntfy topic is one): it is never written to the log.
  if (!sent) {
    logging::Std("[notify] envoi impossible : ", sent.error().message);
  } else if (sent->status >= 400) {
    logging::Std("[notify] refusé : HTTP ", sent->status);
  }
}

bool PrepareCopy(SharedJob& job, const debridlink::Link& link, db::Db& db,
                 const SyncOptions& options) {
  if (!options.after || !options.after->copyFiles || link.DownloadLink.empty()) return false;
  const DownloadJob record = job.Get();
  const auto path = savePathOf(db, record.PathID);
  if (!path) return false;
  const std::string name = SafeFileName(link.Name.empty() ? record.FileName : link.Name, record.ID);
  job.Update([&](DownloadJob& j) {
    j.CopyState = std::string(kCopyWaiting);
    j.DownloadURL = link.DownloadLink;
    j.CopySize = link.Size;
    if (!link.Name.empty()) j.FileName = link.Name;
    // A target whose part is still there (a copy taken up again) keeps its name.
    std::error_code ec;
    if (j.SavedFile.empty() || std::filesystem::exists(j.SavedFile, ec)) {
      j.SavedFile = freeTarget(path->Path, name);
    }
    j.CopyBytes = fileLength(partOf(j.SavedFile));
  });
  return true;
}

void CopyFinishedJob(const JobRef& job, debridlink::Client* client, db::Db& db,
                     const SyncOptions& options, std::stop_token stop) {
  const DownloadJob record = job->Get();
  if (job->Removed() || !CopyUnderWay(record)) return;
  if (completeUnderItsName(record)) {
    // Renamed before the process ended, not yet in the library: only the import is left.
    if (job->FinishCopy()) finishDone(*job, client, db, options, stop);
    return;
  }
  // The copy's own stop: the task's, or a pause or removal of the job.
  std::stop_source copyStop;
  if (!job->AttachCopy(copyStop)) return;
  const std::stop_callback relay(stop, [&copyStop] { copyStop.request_stop(); });

  const std::optional<std::string> failure = copyPart(*job, db, options, copyStop.get_token());
  if (job->Removed()) {
    std::error_code ignored;
    std::filesystem::remove(partOf(record.SavedFile), ignored);  // nobody wants it any more
    return;
  }
  if (!failure || !job->FinishCopy()) {
    job->Update([&](DownloadJob& j) {
      j.CopyBytes = fileLength(partOf(record.SavedFile));
      j.CopySpeed = 0;
    });
    job->Save(db);  // stopped or paused: the next start or the resume takes the part up
    return;
  }
  if (!failure->empty()) return finishFailed(*job, db, options, *failure, stop);
  std::error_code ec;
  std::filesystem::rename(partOf(record.SavedFile), record.SavedFile, ec);
  if (ec) {
    return finishFailed(*job, db, options, "renommage impossible : " + ec.message(), stop);
  }
  finishDone(*job, client, db, options, stop);
}

}  // namespace download
