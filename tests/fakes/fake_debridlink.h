// clang-format off
// fake_debridlink: a stand-in for the Debrid-Link service, for tests. One loopback server
// (127.0.0.1, a free port, its own thread) plays both hosts of the service, in one of the two
// dialects the client speaks:
//   site  SiteURL() = "http://127.0.0.1:P"         POST /api/oauth/device/code,
//                                                  POST /api/oauth/token (device grant;
//                                                  v2: the refresh too)
//   API   APIURL()  = "http://127.0.0.1:P/api/v2/"
//     described  POST oauth/token (refresh), GET/DELETE downloader/links, POST downloader/add,
//                GET files/{parent}, POST stream/transcode; answers are the values themselves
//     v2         POST downloader/add, GET downloader/list?page=N (PageSize links a page),
//                DELETE downloader/{ids}/remove, GET account/infos (a premium account
//                "compte-fake" with 30 days left); every answer wrapped as {"success", "value",
//                "pagination"} or {"success": false, "error": code}; the described paths 404
// clang-format on
// A v2 link's file is served at its downloadUrl (GET /dl/<id>): LinkFileSize bytes of FileByte,
// the range asked for with "Range: bytes=N-" (206 with Content-Range), at ServeRate bytes a second
// when one is set; CutNextFile ends the next answer's connection after so many bytes.
// and, for people and browser tests, GET /device (a page listing the pending user codes with a
// button that confirms them) and POST /_fake/confirm.
//
// Behaviour: a device code stays "authorization_pending" until Confirm(); then the poll gets
// fresh tokens ("access-N", "refresh-N", expires_in TokenExpiresIn). Refresh hands out new
// tokens (without "refresh_token" after SetRefreshOmitsRefreshToken). Links added get ids
// "link-N" and the status NewLinkStatus; SetLinkStatus moves them. A described link carries
// that status; a v2 link has a "downloadUrl" once "downloaded" and "expired" true once "expired".
// A link's files default to one file "file-<link id>"; a transcode answers "transcode-<file id>".
// Every request is logged (method, target, decoded path, headers, body) before it is answered.
// FailNext / SetAnswer replace answers by request path (the path as the server decoded it,
// e.g. "/api/v2/downloader/links"); DropNext closes the connection instead of answering.
// Hold(path) parks requests to that path until Release().
//
// Threads: every method may be called from any thread while the server runs. The state lives
// behind one lock that is never held while a request waits in Hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/loopback.h"

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as received, query included
  std::string path;                                          // decoded path
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  std::string body;
  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name) const;  // first value, "" when absent
};

struct DeviceOptions {
  std::int64_t interval = 1;     // "interval" of the device-code answer; < 0 leaves it out
  std::int64_t expiresIn = 900;  // "expires_in" of the device-code answer; < 0 leaves it out
};

enum class Dialect { Described, V2 };

class FakeDebridLink {
 public:
  // Listens and serves; aborts the test process if it cannot listen.
  explicit FakeDebridLink(Dialect dialect = Dialect::Described);
  ~FakeDebridLink();
  FakeDebridLink(const FakeDebridLink&) = delete;
  FakeDebridLink& operator=(const FakeDebridLink&) = delete;

  int Port() const { return server_.Port(); }
  std::string SiteURL() const;  // "http://127.0.0.1:P", no final "/"
  std::string APIURL() const;   // "http://127.0.0.1:P/api/v2/", final "/"

  // Device authorisation.
  void SetDeviceOptions(DeviceOptions options);
  void SetSlowDown(int polls);  // the next `polls` polls of a pending code get "slow_down"
  void Confirm();               // confirms every device code handed out so far
  bool ConfirmUserCode(std::string_view userCode);  // false when no such code
  std::vector<std::string> PendingUserCodes() const;
  void SetTokenExpiresIn(std::int64_t seconds);  // "expires_in" of token answers (3600)
  void SetRefreshOmitsRefreshToken(bool on);     // refresh answers without "refresh_token"

  // Tokens: by default any bearer token is accepted; with RequireIssuedTokens(true) the API
  // answers 401 {"error":"badToken"} (v2: {"success":false,"error":"badToken"}) to a token it
  // did not hand out, and the refresh answers 400 {"error":"invalid_grant"} to an unknown
  // refresh token.
  void RequireIssuedTokens(bool on);
  // Hands out a token pair as the service would after a link (for tests that store accounts
  // directly). Returns {access, refresh}.
  std::pair<std::string, std::string> IssueTokens();

  // Downloader state.
  void SetNewLinkStatus(std::string status);  // status of links added from now on ("downloading")
  bool SetLinkStatus(const std::string& id, const std::string& status);  // false: no such link
  std::string AddLinkDirect(const std::string& url, const std::string& status);  // returns id
  std::vector<std::string> LinkIDs() const;
  // Answer of "files/<parentID>" for that parent: a JSON array text, used as it stands.
  void SetFiles(const std::string& parentID, std::string jsonArray);
  void SetPageSize(int links);  // v2: links on one page of downloader/list (20)
  // The file of the links added from now on: its name and size (v2 "name", "size").
  void SetNewLinkFile(std::string name, std::int64_t size);
  // Links added from now on are named after their address's last segment ("a/Film.mkv" ->
  // "Film.mkv") instead of SetNewLinkFile's name.
  void SetNamesFromLinks(bool on);
  void SetServeRate(std::int64_t bytesPerSecond);  // 0: as fast as it goes (the default)
  void CutNextFile(std::int64_t afterBytes);       // the next /dl answer stops after that many
  // The byte at `offset` of every served file.
  static char FileByte(std::int64_t offset) { return static_cast<char>((offset * 7 + 3) % 251); }
  // Body bytes sent for link `id`'s file so far, all answers together.
  std::int64_t ServedBytes(const std::string& id) const;

  // Canned answers. FailNext answers the next request to `path` once; SetAnswer answers every
  // request to `path` (and `method`, "" for any) until ClearAnswers.
  void FailNext(const std::string& path, int status, std::string body);
  void SetAnswer(const std::string& method, const std::string& path, int status, std::string body);
  // Like FailNext, with the header "Retry-After: <seconds>" and the service's "floodDetected".
  void FailNextRetryAfter(const std::string& path, int status, std::int64_t seconds);
  void ClearAnswers();
  // Like FailNext (and queued with it), but the connection is closed without an answer.
  void DropNext(const std::string& path);
  // Requests to `path` wait (after being logged) until Release or the fake's end.
  void Hold(const std::string& path);
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;  // only those to `path`
  std::size_t Count(std::string_view path) const;
  void ClearRequests();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the server's connection threads
  LoopbackServer server_;
};

}  // namespace fakes
