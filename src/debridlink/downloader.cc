// The downloader, file and transcode calls: each is one doJSON exchange (a listing in v2 may
// take several, one per page), decoded straight into the records.
#include <utility>

#include "debridlink/client.h"
#include "download/download_job.h"

namespace debridlink {
namespace {

// The compact JSON of a request body, without the line feed that ends the codec's output.
template <class T>
std::string encodeBody(const T& body) {
  std::string text = json::Encode(body);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A v2 link in the described record: its state follows from its download address, written as
// the job state the download unit follows it into.
Link fromV2(V2Link v2) {
  Link link;
  link.ID = std::move(v2.ID);
  link.OriginalLink = std::move(v2.URL);
  link.DownloadLink = std::move(v2.DownloadURL);
  link.Host = std::move(v2.Host);
  link.Name = std::move(v2.Name);
  link.Size = v2.Size;
  link.CreatedAt = timefmt::Time::FromUnix(v2.Created);
  // An expired link will never be fetched again: following it longer would only wait forever.
  using download::JobState;
  if (v2.Expired) {
    link.Status = download::StateText(JobState::kError);
  } else {
    link.Status = download::StateText(link.DownloadLink.empty() ? JobState::kDownloading
                                                                : JobState::kDownloaded);
  }
  return link;
}

// "downloader/a,b/remove": each id one escaped path segment, the ids joined by commas.
std::string v2RemovePath(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ',';
    joined += http::PathEscape(id);
  }
  return "downloader/" + joined + "/remove";
}

}  // namespace

Result<std::vector<Link>> Client::ListLinks(std::stop_token stop) {
  if (v2()) return listV2Links(std::move(stop));
  std::vector<Link> links;
  TRY(doJSON(std::move(stop), "GET", "downloader/links", nullptr, std::nullopt, links));
  return links;
}

// Follows the pagination from the first page until the service names no later one.
Result<std::vector<Link>> Client::listV2Links(std::stop_token stop) {
  std::vector<Link> links;
  std::optional<std::int64_t> page;
  for (int pages = 0; pages < kMaxListPages; ++pages) {
    http::Values params;
    if (page) params["page"] = {std::to_string(*page)};
    const Answer answer =
        TRY(doJSON(stop, "GET", "downloader/list", page ? &params : nullptr, std::nullopt));
    std::vector<V2Link> listed;
    TRY(answer.DecodeInto(listed));
    for (V2Link& v2 : listed) links.push_back(fromV2(std::move(v2)));
    if (!answer.nextPage) break;
    page = answer.nextPage;
  }
  return links;
}

Result<Link> Client::AddLink(std::stop_token stop, std::string_view link) {
  const std::string body = encodeBody(AddLinkRequest{std::string(link)});
  if (v2()) {
    V2Link added;
    TRY(doJSON(std::move(stop), "POST", "downloader/add", nullptr, body, added));
    return fromV2(std::move(added));
  }
  Link added;
  TRY(doJSON(std::move(stop), "POST", "downloader/add", nullptr, body, added));
  return added;
}

Status Client::RemoveLinks(std::stop_token stop, const std::vector<std::string>& ids) {
  if (v2()) {
    TRY(doJSON(std::move(stop), "DELETE", v2RemovePath(ids), nullptr, std::nullopt));
    return {};
  }
  const std::string body = encodeBody(RemoveLinksRequest{ids});
  TRY(doJSON(std::move(stop), "DELETE", "downloader/links", nullptr, body));
  return {};
}

Result<std::vector<File>> Client::ListFiles(std::stop_token stop, std::string_view parentID) {
  std::vector<File> files;
  const std::string path = "files/" + http::PathEscape(parentID);
  TRY(doJSON(std::move(stop), "GET", path, nullptr, std::nullopt, files));
  return files;
}

Result<std::string> Client::CreateTranscode(std::stop_token stop, std::string_view fileID,
                                            std::string_view preset) {
  const std::string body = encodeBody(TranscodeRequest{std::string(fileID), std::string(preset)});
  TranscodeResponse answer;
  TRY(doJSON(std::move(stop), "POST", "stream/transcode", nullptr, body, answer));
  return std::move(answer.TranscodeID);
}

Result<Client::AccountInfo> Client::AccountInfos(std::stop_token stop) {
  if (!v2()) return Fail(ErrorCode::Invalid, "account/infos: v2 only");
  V2AccountInfo infos;
  TRY(doJSON(std::move(stop), "GET", "account/infos", nullptr, std::nullopt, infos));
  AccountInfo info;
  info.Username = infos.Username;
  info.Premium = infos.AccountType == 1 || infos.PremiumLeft > 0;
  if (infos.PremiumLeft > 0) info.PremiumUntil = ExpiresAfter(Now(), infos.PremiumLeft);
  return info;
}

Result<std::string> Client::StreamAddress(std::stop_token stop, const Link& link) {
  if (v2()) return link.DownloadLink;
  const std::vector<File> files = TRY(ListFiles(stop, link.ID));
  if (files.empty()) return Fail(ErrorCode::NotFound, "the link has no file");
  const std::string transcodeID =
      TRY(CreateTranscode(std::move(stop), files.front().ID, "original"));
  return siteBaseURL_ + "/stream/" + transcodeID;
}

}  // namespace debridlink
