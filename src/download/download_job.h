// download_job: the record of one download job, as the job table keeps it in memory and as its
// row in download_jobs holds it. The row keeps all a restart needs to list the job again and to
// follow it at the service: the link, the service's id of it, the save path chosen, the status,
// the stream address and the error message. CreatedAt/UpdatedAt are kept by the database layer.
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
};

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
                 Col("path_id", "PathID", &R::PathID).Json("path_id")};
};

}  // namespace record
