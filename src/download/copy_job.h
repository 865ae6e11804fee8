// copy_job: the copy of a finished download into its save path, and what follows it (unit-private;
// the status task, the job table and the tests beside the code use it).
// A job whose link the service reports downloaded, and whose save path names a stored one, is
// copied from the service's download address into that folder:
//   - the target is the service's file name made safe (SafeFileName) in the folder; a name that
//     a file already holds gets " (2)", " (3)"... before its extension;
//   - the bytes go to "<target>.part"; before any is fetched the folder must have room for what
//     is still missing (else the copy fails at once, naming the folder, the space free and the
//     space needed);
//   - a part already on disk is taken up where it ends, with a Range request: what is on disk is
//     never fetched again (unless the server ignores the Range, which the copy then survives by
//     starting over);
//   - a fault (no answer, a cut connection, 429, a 5xx) is tried again as the job's RetryPolicy
//     says, each failed attempt noted on the job; a refusal (another 4xx), an answer whose size
//     differs from the announced one or a full disk fail the copy for good;
//   - once the part holds the announced size it is flushed to disk and renamed to the target,
//     then imported into the library (Aftercare::importFile) and the job linked to its film
//     ("done"); a file the library does not take (not a film, or its import failed) leaves the
//     job "copied", its CopyError saying in French that it is not in the library and why;
//   - then, when asked (Aftercare::removeDone), the service's link is removed, and the job's
//     outcome is told to Aftercare::notifyURL.
// Progress (bytes on disk, measured speed) is in the job at once and in its row every few
// seconds, so a restart shows it; the copy's state is in CopyState (kCopy* of download_job.h).
// A stop (the server ending) leaves the copy "copying" with its part on disk, for the next start;
// so does a pause of the job (JobTable::PauseJob), which stops the copy at once, wherever it is,
// for the resume. A copy renamed but not yet imported when the process ended is imported at the
// next start, not fetched again.
// Threads: one copy runs on its job's task thread; it shares the job (SharedJob) and the Db.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/db.h"
#include "debridlink/client.h"
#include "debridlink/records.h"
#include "download/download_jobs.h"

namespace download {

// The attempt lines kept on a job.
inline constexpr int kMaxAttemptLines = 10;

// A copy waiting or under way: what a restart takes up again.
bool CopyUnderWay(const DownloadJob& job);
// Clears what a copy told (state, reason, speed, attempt lines) for a new start; the target and
// the bytes on disk stay, so the new copy takes the part up.
void ForgetCopyOutcome(DownloadJob& job);

// When `link` is downloaded and the job should be copied (the Aftercare asks for copies and the
// job's save path is stored), records the copy as waiting (address, size, name, target) and
// gives true; the caller then runs CopyFinishedJob.
bool PrepareCopy(SharedJob& job, const debridlink::Link& link, db::Db& db,
                 const SyncOptions& options);
// Runs the copy of `job` to its end (see above). `client` (may be null) removes the link.
void CopyFinishedJob(const JobRef& job, debridlink::Client* client, db::Db& db,
                     const SyncOptions& options, std::stop_token stop);

// A file name from the service's `name`: its last path element, without control characters,
// never "", ".", ".." nor starting with "."; "telechargement-<jobID>" when nothing is left.
std::string SafeFileName(std::string_view name, std::uint64_t jobID);
// "1,5 Go", "300 Mo", "12 Ko", "512 octets".
std::string SizeText(std::int64_t bytes);
// "Espace insuffisant dans « Film » (upload/Film) : 1,2 Go libres, 2 Go nécessaires"
std::string NoSpaceMessage(std::string_view folderName, std::string_view folder,
                           std::int64_t freeBytes, std::int64_t needed);
// Bytes an unprivileged process may still write in `folder`'s file system.
Result<std::int64_t> FreeBytes(const std::filesystem::path& folder);

// One attempt at fetching `url` into `part` up to `size` bytes (0: as long as the answer).
struct FetchOutcome {
  enum class Kind { Complete, Retry, Fail, Stopped };
  Kind kind = Kind::Fail;
  std::string reason;  // for Retry and Fail, French
  std::optional<std::chrono::seconds> retryAfter;
  std::int64_t startedAt = 0;  // bytes on disk when the attempt began
  std::int64_t fetched = 0;    // body bytes received by this attempt
};
// `onProgress(bytesOnDisk)` follows each piece written; returning false stops the attempt
// (Stopped), as `stop` does. The part is flushed to disk when complete.
FetchOutcome FetchPart(const std::string& url, const std::filesystem::path& part, std::int64_t size,
                       const std::function<bool(std::int64_t)>& onProgress, std::stop_token stop);

// The wait before try number `next` (2 for the first retry), as RetryPolicy says.
std::chrono::milliseconds RetryWait(const RetryPolicy& policy, int next,
                                    std::optional<std::chrono::seconds> retryAfter);
// Notes on the job that try `attempt` failed for `reason` and the next comes after `wait`.
void NoteAttempt(DownloadJob& job, int attempt, std::string_view reason,
                 std::chrono::milliseconds wait);
// Waits `d` on the options' clock; `stop` ends the wait early.
void WaitAsTold(const SyncOptions& options, std::chrono::milliseconds d, std::stop_token stop);
// POSTs `text` to the Aftercare's notifyURL, when there is one; a failure is logged only.
void Notify(const SyncOptions& options, const std::string& text, std::stop_token stop);
// The name a person knows the job by in a notification.
std::string NotifiedName(const DownloadJob& job);

}  // namespace download
