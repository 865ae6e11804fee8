// download_job: the record of one download job, as the job table keeps it in memory and as its
// row in download_jobs holds it. The row keeps all a restart needs to list the job again and to
// follow it at the service: the link, the service's id of it, the save path chosen, the status,
// the stream address and the error message. CreatedAt/UpdatedAt are kept by the database layer.
// A job whose finished file is copied into its save path (copy_job.h) also keeps the copy's
// state, progress and outcome, so that a restart shows it and takes it up where the file on disk
// ends, and the attempts made so far with their reasons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record/record.h"
#include "platform/timefmt/timefmt.h"

namespace download {

struct DownloadJob {
  std::uint64_t ID = 0;
  std::string RemoteID;
  std::string FileName;  // declared size 255 (not enforced)
  std::string Status;    // declared size 50 (not enforced)
  std::string Speed;     // declared size 50 (not enforced)
  std::string StreamURL;
  std::string ErrorMsg;
  timefmt::Time CreatedAt;
  timefmt::Time UpdatedAt;
  std::string Link;         // declared size 512 (not enforced)
  std::int64_t PathID = 0;  // the save path picked in the add form, as given (not looked up)
  // The copy into the save path: "" (none), then CopyWaiting, CopyCopying, CopyDone (in the
  // folder and in the library), CopyCopied (in the folder, not in the library: CopyError says
  // why) or CopyFailed (with CopyError).
  std::string CopyState;
  std::int64_t CopyBytes = 0;  // on disk so far
  std::int64_t CopySize = 0;   // as the service announced it; 0 when it gave none
  std::int64_t CopySpeed = 0;  // bytes a second, measured while copying; 0 otherwise
  std::string CopyError;
  std::string DownloadURL;  // where the service gives the finished file
  std::string SavedFile;    // the copy's path once complete ("upload/Film/Film.mkv")
  std::int64_t FilmID = 0;  // the library's film for the copy; 0 when none
  // One line per attempt that failed and was tried again ("Essai 2 : <reason>"); the last
  // kMaxAttemptLines are kept.
  std::string Attempts;
};

// The states a job goes through, stored in its row's status and shown by these texts: "added"
// (listed, never started), "downloading" (submitted and followed), "paused", "downloaded" and
// "error". The status task copies the service's status of the link into the job, so a job may
// also hold a status of the service's own, which stays as the service wrote it.
enum class JobState { kAdded, kDownloading, kPaused, kDownloaded, kError };

constexpr std::string_view StateText(JobState state) {
  switch (state) {
    case JobState::kAdded:
      return "added";
    case JobState::kDownloading:
      return "downloading";
    case JobState::kPaused:
      return "paused";
    case JobState::kDownloaded:
      return "downloaded";
    case JobState::kError:
      return "error";
  }
  return "";
}

// Whether the status text `status` (a job's, or a link's at the service) is `state`.
constexpr bool IsState(std::string_view status, JobState state) {
  return status == StateText(state);
}

inline constexpr std::string_view kCopyWaiting = "waiting";
inline constexpr std::string_view kCopyCopying = "copying";
inline constexpr std::string_view kCopyDone = "done";
inline constexpr std::string_view kCopyCopied = "copied";
inline constexpr std::string_view kCopyFailed = "failed";

}  // namespace download

namespace record {

template <>
struct Table<download::DownloadJob> {
  using R = download::DownloadJob;
  static constexpr std::string_view kRecord = "DownloadJob";
  static constexpr std::string_view kName = "download_jobs";
  static constexpr auto kColumns =
      std::tuple{Col("id", "ID", &R::ID, kPrimaryKey | kAutoIncrement),
                 Col("remote_id", "RemoteID", &R::RemoteID).Index("idx_download_jobs_remote_id"),
                 Col("file_name", "FileName", &R::FileName),
                 Col("status", "Status", &R::Status),
                 Col("speed", "Speed", &R::Speed),
                 Col("stream_url", "StreamURL", &R::StreamURL).Json("stream_url"),
                 Col("error_msg", "ErrorMsg", &R::ErrorMsg).Json("error_msg"),
                 Col("created_at", "CreatedAt", &R::CreatedAt, kAutoCreateTime),
                 Col("updated_at", "UpdatedAt", &R::UpdatedAt, kAutoUpdateTime),
                 Col("link", "Link", &R::Link),
                 Col("path_id", "PathID", &R::PathID).Json("path_id"),
                 Col("copy_state", "CopyState", &R::CopyState).Json("copy_state"),
                 Col("copy_bytes", "CopyBytes", &R::CopyBytes).Json("copy_bytes"),
                 Col("copy_size", "CopySize", &R::CopySize).Json("copy_size"),
                 Col("copy_speed", "CopySpeed", &R::CopySpeed).Json("copy_speed"),
                 Col("copy_error", "CopyError", &R::CopyError).Json("copy_error"),
                 Col("download_url", "DownloadURL", &R::DownloadURL).Json("download_url"),
                 Col("saved_file", "SavedFile", &R::SavedFile).Json("saved_file"),
                 Col("film_id", "FilmID", &R::FilmID).Json("film_id"),
                 Col("attempts", "Attempts", &R::Attempts).Json("attempts")};
};

}  // namespace record
