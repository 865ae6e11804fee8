// debridlink answers: the JSON-only records exchanged with the Debrid-Link service (token and
// device-code answers, the transcode answer and the bodies of the downloader calls). They have no
// table. The request bodies list their members in alphabetical order of their keys, which is the
// order the service is sent them in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record/record.h"

namespace debridlink {

// Answer of both token endpoints (refresh and device-token poll).
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;  // seconds
};

// Answer of the device-code request.
struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURL;
  std::int64_t ExpiresIn = 0;  // seconds
  std::int64_t Interval = 0;   // seconds between polls
};

// One hoster link as the public API v2 gives it: no status, the download address is there as
// soon as the service has the file, and "created" is in Unix seconds.
struct V2Link {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string DownloadURL;
  std::string Host;
  std::int64_t Size = 0;
  std::int64_t Chunk = 0;
  bool Expired = false;
  std::int64_t Created = 0;  // Unix seconds
};

// The account as the public API v2 describes it (account/infos): its name at the service, its
// kind (1: premium) and the seconds of premium left.
struct V2AccountInfo {
  std::string Username;
  std::string Email;
  std::int64_t AccountType = 0;
  std::int64_t PremiumLeft = 0;
};

struct TranscodeResponse {
  std::string TranscodeID;
};

struct AddLinkRequest {
  std::string URL;
};

struct RemoveLinksRequest {
  std::vector<std::string> IDs;
};

struct TranscodeRequest {
  std::string FileID;
  std::string Preset;
};

}  // namespace debridlink

namespace record {

template <>
struct Table<debridlink::TokenResponse> {
  using R = debridlink::TokenResponse;
  static constexpr std::string_view kRecord = "TokenResponse";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("AccessToken", &R::AccessToken).Json("access_token"),
                 Member("RefreshToken", &R::RefreshToken).Json("refresh_token"),
                 Member("ExpiresIn", &R::ExpiresIn).Json("expires_in")};
};

template <>
struct Table<debridlink::DeviceCodeResponse> {
  using R = debridlink::DeviceCodeResponse;
  static constexpr std::string_view kRecord = "DeviceCodeResponse";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("DeviceCode", &R::DeviceCode).Json("device_code"),
                 Member("UserCode", &R::UserCode).Json("user_code"),
                 Member("VerificationURL", &R::VerificationURL).Json("verification_url"),
                 Member("ExpiresIn", &R::ExpiresIn).Json("expires_in"),
                 Member("Interval", &R::Interval).Json("interval")};
};

template <>
struct Table<debridlink::V2Link> {
  using R = debridlink::V2Link;
  static constexpr std::string_view kRecord = "V2Link";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("ID", &R::ID).Json("id"),
                 Member("Name", &R::Name).Json("name"),
                 Member("URL", &R::URL).Json("url"),
                 Member("DownloadURL", &R::DownloadURL).Json("downloadUrl"),
                 Member("Host", &R::Host).Json("host"),
                 Member("Size", &R::Size).Json("size"),
                 Member("Chunk", &R::Chunk).Json("chunk"),
                 Member("Expired", &R::Expired).Json("expired"),
                 Member("Created", &R::Created).Json("created")};
};

template <>
struct Table<debridlink::V2AccountInfo> {
  using R = debridlink::V2AccountInfo;
  static constexpr std::string_view kRecord = "V2AccountInfo";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{
      Member("Username", &R::Username).Json("username"), Member("Email", &R::Email).Json("email"),
      Member("AccountType", &R::AccountType).Json("accountType"),
      Member("PremiumLeft", &R::PremiumLeft).Json("premiumLeft")};
};

template <>
struct Table<debridlink::TranscodeResponse> {
  using R = debridlink::TranscodeResponse;
  static constexpr std::string_view kRecord = "TranscodeResponse";
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Member("TranscodeID", &R::TranscodeID).Json("transcodeId")};
};

template <>
struct Table<debridlink::AddLinkRequest> {
  using R = debridlink::AddLinkRequest;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Member("URL", &R::URL).Json("url")};
};

template <>
struct Table<debridlink::RemoveLinksRequest> {
  using R = debridlink::RemoveLinksRequest;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Member("IDs", &R::IDs).Json("ids")};
};

template <>
struct Table<debridlink::TranscodeRequest> {
  using R = debridlink::TranscodeRequest;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Member("FileID", &R::FileID).Json("fileId"),
                                              Member("Preset", &R::Preset).Json("preset")};
};

}  // namespace record
