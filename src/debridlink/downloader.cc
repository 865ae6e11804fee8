// The downloader, file and transcode calls: each is one doJSON exchange whose answer is the
// value itself (no envelope), decoded straight into the records.
#include "debridlink/client.h"

namespace debridlink {
namespace {

// The compact JSON of a request body, without the line feed that ends the codec's output.
template <class T>
std::string encodeBody(const T& body) {
  std::string text = json::Encode(body);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

Result<std::vector<Link>> Client::ListLinks(std::stop_token stop) {
  std::vector<Link> links;
  TRY(doJSON(std::move(stop), "GET", "downloader/links", nullptr, std::nullopt, links));
  return links;
}

Result<Link> Client::AddLink(std::stop_token stop, std::string_view link) {
  const std::string body = encodeBody(AddLinkRequest{std::string(link)});
  Link added;
  TRY(doJSON(std::move(stop), "POST", "downloader/add", nullptr, body, added));
  return added;
}

Status Client::RemoveLinks(std::stop_token stop, const std::vector<std::string>& ids) {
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

}  // namespace debridlink
