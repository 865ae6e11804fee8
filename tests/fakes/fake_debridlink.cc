/*
 * Runs an in-process HTTP imitation of the Debrid-Link service for tests, in one of two answer
 * dialects. Each request is copied, logged, parked if its path is held, then answered from a file
 * transfer, a queued or fixed canned answer, or the routes, in that order, though a canned entry
 * for a path rules out the transfer. The routes act on links, device codes and tokens kept in one
 * shared State. The test's calls change that same State under one mutex, so a setting affects
 * requests handled after it.
 */
#include "tests/fakes/fake_debridlink.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/ascii.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace fakes {
namespace {

using nlohmann::json;

constexpr std::string_view kDeviceCodePath = "/api/oauth/device/code";
constexpr std::string_view kDeviceTokenPath = "/api/oauth/token";
constexpr std::string_view kAPIPrefix = "/api/v2/";

// One scripted answer, used both for the one-shot queues of FailNext and for the standing answers
// of SetAnswer. The method is compared only for standing answers; a queued one goes to whichever
// request reaches its path next.
struct Canned {
  std::string method;  // "" for any
  int status = 200;
  std::string body;
  bool drop = false;         // close the connection instead of answering
  std::string retryAfter{};  // "Retry-After" of the answer, "" for none
};

// A code pair handed out by the device endpoint. It waits for confirmation and is erased once its
// tokens are collected, so a second exchange of the same code gets "invalid_grant".
struct DeviceCode {
  std::string deviceCode;
  std::string userCode;
  bool confirmed = false;
};

struct FakeLinkRecord {
  std::string id, originalLink, status;
  std::string name;
  std::int64_t size = 1048576;
};

// An absent key and a key without values both read as "", so callers need no separate check for a
// missing form or query field.
std::string firstValue(const http::Values& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii::EqualFold(h.first, name); });
}

// The name is matched without regard to case and the first match wins. An absent header also gives
// "", so use hasHeader to tell it from an empty one.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::EqualFold(key, name)) return value;
  }
  return "";
}

struct FakeDebridLink::State {
  explicit State(Dialect d) : dialect(d) {}

  const Dialect dialect;
  mutable std::mutex mu;  // guards everything below; never held while a request is parked
  std::condition_variable released;
  std::string siteURL;
  bool refreshOmitsRefreshToken = false;
  int pageSize = 20;
  DeviceOptions device;
  int slowDown = 0;
  std::int64_t tokenExpiresIn = 3600;
  bool requireIssued = false;
  // One sequence serves all three kinds, so numbers skip within a kind: a device code, its tokens
  // and then a link come out as "device-1", "access-2" with "refresh-2", and "link-3".
  int counter = 0;  // numbers device codes, tokens and links
  std::vector<DeviceCode> codes;
  std::vector<std::string> accessTokens, refreshTokens;
  std::string newLinkStatus = "downloading";
  std::string newLinkName;  // "" : "<id>.bin"
  std::int64_t newLinkSize = 1048576;
  std::int64_t serveRate = 0;
  bool namesFromLinks = false;
  std::int64_t cutNext = -1;
  std::map<std::string, std::int64_t> served;  // link id -> file bytes sent
  std::vector<FakeLinkRecord> links;
  std::map<std::string, std::string> files;  // parent id -> JSON array text
  std::map<std::string, std::deque<Canned>> failNext;
  std::map<std::string, Canned> answers;
  std::vector<std::string> held;
  std::uint64_t releaseGeneration = 0;
  bool closing = false;
  std::vector<RecordedRequest> log;

  // Issued tokens are only ever added to the lists: a refresh leaves the earlier pair usable, and
  // tokenExpiresIn is reported to the client without being enforced. The caller must hold mu.
  std::pair<std::string, std::string> issueLocked() {
    ++counter;
    accessTokens.push_back("access-" + std::to_string(counter));
    refreshTokens.push_back("refresh-" + std::to_string(counter));
    return {accessTokens.back(), refreshTokens.back()};
  }

  // The refresh token is recorded as issued even when the answer leaves it out, because
  // issueLocked always makes a pair.
  json tokenAnswerLocked(bool withRefreshToken = true) {
    auto [access, refresh] = issueLocked();
    json answer = {
        {"access_token", access}, {"expires_in", tokenExpiresIn}, {"token_type", "Bearer"}};
    if (withRefreshToken) answer["refresh_token"] = refresh;
    return answer;
  }

  bool v2() const { return dialect == Dialect::V2; }

  // Until RequireIssuedTokens is on, a request passes with whatever Authorization it has, or none.
  // After that the text following "Bearer " (7 characters) must equal an issued access token
  // exactly.
  bool tokenAcceptedLocked(const RecordedRequest& r) const {
    if (!requireIssued) return true;
    const std::string auth = r.header("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    return std::find(accessTokens.begin(), accessTokens.end(), auth.substr(7)) !=
           accessTokens.end();
  }
};

namespace {

using State = FakeDebridLink::State;

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool drop = false;
  std::string retryAfter{};
};

// The replace handler matters because request text is echoed into answers: with the default
// handler, dump would throw on invalid UTF-8 instead of producing an answer.
Answer jsonAnswer(int status, const json& value) {
  return {status, value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"};
}

// An API error in the dialect's shape: v2 wraps its code in a failed envelope.
Answer apiError(const State& s, int status, const std::string& code) {
  if (s.v2()) return jsonAnswer(status, {{"success", false}, {"error", code}});
  return jsonAnswer(status, {{"error", code}});
}

// A v2 success: the value in its envelope.
Answer wrapped(const json& value) { return jsonAnswer(200, {{"success", true}, {"value", value}}); }

// The copy is what goes into the log, so it outlives the request. The initializers are positional
// and must follow the field order of RecordedRequest.
RecordedRequest record(const http::Request& r) {
  RecordedRequest rec{r.method, r.target, r.path, r.headers.All(), r.body};
  return rec;
}

// Parks the request while its path is held; the lock is given up while it waits.
void waitIfHeld(State& s, std::unique_lock<std::mutex>& lock, const std::string& path) {
  // The generation is noted before waiting so that a Release frees everyone already parked, even
  // if the path is held again before they wake. A request parked at generation 3 leaves once it
  // reads 4, whatever the held list then says.
  const std::uint64_t generation = s.releaseGeneration;
  s.released.wait(lock, [&] {
    const bool isHeld = std::find(s.held.begin(), s.held.end(), path) != s.held.end();
    return s.closing || !isHeld || s.releaseGeneration != generation;
  });
}

// Queued answers go before the standing one and are used up one per request, in the order they
// were added. A standing answer stays until it is replaced or cleared, and is passed over when its
// method differs, which leaves the request to the routes. Needs mu held.
std::optional<Answer> cannedLocked(State& s, const RecordedRequest& r) {
  if (auto it = s.failNext.find(r.path); it != s.failNext.end() && !it->second.empty()) {
    Canned c = it->second.front();
    it->second.pop_front();
    return Answer{c.status, c.body, "application/json", c.drop, c.retryAfter};
  }
  if (auto it = s.answers.find(r.path); it != s.answers.end()) {
    if (it->second.method.empty() || it->second.method == r.method) {
      return Answer{it->second.status, it->second.body};
    }
  }
  return std::nullopt;
}

Answer deviceCode(State& s) {
  ++s.counter;
  DeviceCode code{"device-" + std::to_string(s.counter), "USER-" + std::to_string(s.counter)};
  s.codes.push_back(code);
  json answer = {{"device_code", code.deviceCode},
                 {"user_code", code.userCode},
                 {"verification_url", s.siteURL + "/device"}};
  // A negative option leaves its field out of the answer altogether, so a client's own defaults
  // can be tested; 0 is still sent.
  if (s.device.expiresIn >= 0) answer["expires_in"] = s.device.expiresIn;
  if (s.device.interval >= 0) answer["interval"] = s.device.interval;
  return jsonAnswer(200, answer);
}

Answer refresh(State& s, const RecordedRequest& r);

// Exchanges a device code for tokens, reading the body as a form. An unknown or already used code
// fails first, then an unconfirmed one is told to keep polling, and only a confirmed one is erased
// and paid out.
Answer deviceToken(State& s, const RecordedRequest& r) {
  const http::Values form = http::ParseQuery(r.body);
  // The public API takes the refresh at the site's token endpoint too.
  if (s.v2() && firstValue(form, "grant_type") == "refresh_token") return refresh(s, r);
  if (firstValue(form, "grant_type") != "urn:ietf:params:oauth:grant-type:device_code") {
    return jsonAnswer(400, {{"error", "unsupported_grant_type"}});
  }
  const std::string code = firstValue(form, "code");
  auto it = std::find_if(s.codes.begin(), s.codes.end(),
                         [&](const DeviceCode& c) { return c.deviceCode == code; });
  if (it == s.codes.end()) return jsonAnswer(400, {{"error", "invalid_grant"}});
  if (!it->confirmed) {
    // Only polls for a known, unconfirmed code use up the count. After SetSlowDown(2), two such
    // polls get "slow_down" and the third gets "authorization_pending".
    if (s.slowDown > 0) {
      --s.slowDown;
      return jsonAnswer(400, {{"error", "slow_down"}});
    }
    return jsonAnswer(400, {{"error", "authorization_pending"}});
  }
  s.codes.erase(it);  // a device code yields its tokens once
  return jsonAnswer(200, s.tokenAnswerLocked());
}

// Accepts any refresh token, even an empty one, unless issued tokens are required. The token
// presented stays in the list, so it can be used again.
Answer refresh(State& s, const RecordedRequest& r) {
  const http::Values form = http::ParseQuery(r.body);
  if (firstValue(form, "grant_type") != "refresh_token") {
    return jsonAnswer(400, {{"error", "unsupported_grant_type"}});
  }
  const std::string token = firstValue(form, "refresh_token");
  if (s.requireIssued &&
      std::find(s.refreshTokens.begin(), s.refreshTokens.end(), token) == s.refreshTokens.end()) {
    return jsonAnswer(400, {{"error", "invalid_grant"}});
  }
  return jsonAnswer(200, s.tokenAnswerLocked(!s.refreshOmitsRefreshToken));
}

// The v2 shape has no status field, so the status shows through others: "downloading" gives an
// empty downloadUrl with expired false, "downloaded" fills the URL, and "expired" sets the flag.
// The other dialect sends the status as it is, and a download link whatever the status.
json linkJSON(const State& s, const FakeLinkRecord& l) {
  if (s.v2()) {
    const bool downloaded = l.status == "downloaded";
    return {{"id", l.id},
            {"name", l.name.empty() ? l.id + ".bin" : l.name},
            {"url", l.originalLink},
            {"downloadUrl", downloaded ? s.siteURL + "/dl/" + l.id : ""},
            {"host", "127.0.0.1"},
            {"size", l.size},
            {"chunk", 16},
            {"expired", l.status == "expired"},
            {"created", 1749738381}};
  }
  return {{"id", l.id},
          {"originalLink", l.originalLink},
          {"downloadLink", s.siteURL + "/dl/" + l.id},
          {"host", "127.0.0.1"},
          {"status", l.status},
          {"created_at", "2025-06-12T14:26:21Z"}};
}

// Name and size are copied into the record here, so later changes to the new-link settings leave
// existing links as they were. Needs mu held.
std::string addLinkLocked(State& s, const std::string& url, const std::string& status) {
  ++s.counter;
  const std::string name = s.namesFromLinks ? url.substr(url.rfind('/') + 1) : s.newLinkName;
  s.links.push_back({"link-" + std::to_string(s.counter), url, status, name, s.newLinkSize});
  return s.links.back().id;
}

Answer addLink(State& s, const RecordedRequest& r) {
  // With exceptions turned off, malformed JSON parses to a discarded value that is not an object,
  // so it ends in the same 400 as a body without a string "url".
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
    return apiError(s, 400, "badArguments");
  }
  addLinkLocked(s, body["url"].get<std::string>(), s.newLinkStatus);
  const json link = linkJSON(s, s.links.back());
  return s.v2() ? wrapped(link) : jsonAnswer(200, link);
}

Answer listLinks(State& s) {
  json list = json::array();
  for (const auto& l : s.links) list.push_back(linkJSON(s, l));
  return jsonAnswer(200, list);
}

// One page of the v2 listing; pages count from 0 and "next" is -1 on the last one.
Answer listV2Links(State& s, const RecordedRequest& r) {
  // The query is read from the target as it was sent. The page must be a whole non-negative
  // number: "2x" stops the parse before the end and is refused, while an absent or empty page
  // means 0.
  const std::size_t query = r.target.find('?');
  const http::Values params =
      http::ParseQuery(query == std::string::npos ? "" : r.target.substr(query + 1));
  const std::string pageText = firstValue(params, "page");
  int page = 0;
  if (!pageText.empty()) {
    const auto [end, ec] =
        std::from_chars(pageText.data(), pageText.data() + pageText.size(), page);
    if (ec != std::errc() || end != pageText.data() + pageText.size() || page < 0) {
      return apiError(s, 400, "badArguments");
    }
  }
  // At least one link per page, which keeps the division below away from zero when the page size
  // was set to 0 or less.
  const int size = std::max(s.pageSize, 1);
  const int count = static_cast<int>(s.links.size());
  // Rounds up, with one page for an empty list. For 45 links at 20 a page, (45 + 19) / 20 = 3, so
  // page 2 holds links 40 to 44 and its "next" is -1. A page past the end gives an empty list,
  // also with "next" at -1.
  const int pages = std::max((count + size - 1) / size, 1);
  json list = json::array();
  for (int i = page * size; i < std::min(count, (page + 1) * size); ++i) {
    list.push_back(linkJSON(s, s.links[static_cast<std::size_t>(i)]));
  }
  const json pagination = {{"page", page},
                           {"pages", pages},
                           {"next", page + 1 < pages ? page + 1 : -1},
                           {"previous", page > 0 ? page - 1 : -1}};
  return jsonAnswer(200, {{"success", true}, {"value", list}, {"pagination", pagination}});
}

// Takes the links with these ids off the list; gives the ids that were there.
json removeLinkIDs(State& s, const std::vector<std::string>& ids) {
  json removed = json::array();
  for (const auto& id : ids) {
    auto gone = std::remove_if(s.links.begin(), s.links.end(),
                               [&](const FakeLinkRecord& l) { return l.id == id; });
    // This test has to come before the erase, which invalidates the iterator and changes the end.
    // An id given twice is reported once, since its link is gone by the second pass.
    if (gone != s.links.end()) removed.push_back(id);
    s.links.erase(gone, s.links.end());
  }
  return removed;
}

Answer removeLinks(State& s, const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) {
    return jsonAnswer(400, {{"error", "badArguments"}});
  }
  std::vector<std::string> ids;
  // Entries that are not strings are skipped rather than refused. Ids without a link do not fail
  // the call either; they are just missing from the returned value.
  for (const auto& id : body["ids"]) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return jsonAnswer(200, {{"success", true}, {"value", removeLinkIDs(s, ids)}});
}

// "downloader/a,b/remove": the ids joined by commas in the path.
Answer removeV2Links(State& s, std::string_view idList) {
  std::vector<std::string> ids;
  while (!idList.empty()) {
    // Without a comma, substr takes the whole rest and the loop ends. "a,b" gives two ids, and a
    // trailing comma as in "a," adds no empty one.
    const std::size_t comma = idList.find(',');
    ids.emplace_back(idList.substr(0, comma));
    idList = comma == std::string_view::npos ? "" : idList.substr(comma + 1);
  }
  if (ids.empty()) return apiError(s, 400, "badArguments");
  return wrapped(removeLinkIDs(s, ids));
}

// Text given through SetFiles is sent unparsed and wins, even for a parent that has no link.
// Otherwise an existing link gets one made-up file, whose download address is that of the link
// itself.
Answer listFiles(State& s, const std::string& parent) {
  if (auto it = s.files.find(parent); it != s.files.end()) return {200, it->second};
  auto link = std::find_if(s.links.begin(), s.links.end(),
                           [&](const FakeLinkRecord& l) { return l.id == parent; });
  if (link == s.links.end()) return jsonAnswer(404, {{"error", "notFound"}});
  json file = {{"id", "file-" + parent}, {"name", parent + ".mkv"},
               {"size", 1048576},        {"link", s.siteURL + "/dl/" + parent},
               {"parent_id", parent},    {"created_at", "2025-06-12T14:26:21Z"}};
  return jsonAnswer(200, json::array({file}));
}

Answer transcode(const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("fileId") || !body["fileId"].is_string()) {
    return jsonAnswer(400, {{"error", "badArguments"}});
  }
  return jsonAnswer(200, {{"transcodeId", "transcode-" + body["fileId"].get<std::string>()}});
}

// Lists the codes still awaiting confirmation, with a button that posts to the confirm route, so a
// browser-driven test can play the user's part.
Answer devicePage(const State& s) {
  std::string html =
      "<!DOCTYPE html><html><head><title>Debrid-Link (fake)</title></head><body>"
      "<h1>Appareil</h1><ul id=\"codes\">";
  for (const auto& c : s.codes) {
    if (!c.confirmed) html += "<li>" + http::HTMLEscape(c.userCode) + "</li>";
  }
  html +=
      "</ul><form method=\"post\" action=\"/_fake/confirm\">"
      "<button type=\"submit\" id=\"confirm\">Autoriser</button></form></body></html>\n";
  return {200, html, "text/html; charset=utf-8"};
}

Answer v2Call(State& s, const RecordedRequest& r, const std::string& rel) {
  if (rel == "downloader/list" && r.method == "GET") return listV2Links(s, r);
  if (rel == "downloader/add" && r.method == "POST") return addLink(s, r);
  if (rel == "account/infos" && r.method == "GET") {
    return wrapped({{"username", "compte-fake"},
                    {"email", "compte@example.com"},
                    {"accountType", 1},
                    {"premiumLeft", 30 * 24 * 3600}});
  }
  constexpr std::string_view kRemove = "/remove";
  if (rel.starts_with("downloader/") && rel.ends_with(kRemove) && r.method == "DELETE") {
    // Cuts away the 11 characters of "downloader/" and the closing "/remove". For
    // "downloader/a,b/remove", 21 characters long, 21 - 11 - 7 leaves the 3 of "a,b". The view
    // points into rel, which outlives the call.
    const std::string_view ids = std::string_view(rel).substr(11, rel.size() - 11 - kRemove.size());
    return removeV2Links(s, ids);
  }
  return apiError(s, 404, "notFound");
}

// Expects a path that starts with the API prefix, as route has checked. The refresh is matched
// before the token check because a client refreshes precisely when its access token no longer
// works.
Answer apiCall(State& s, const RecordedRequest& r) {
  const std::string rel = r.path.substr(kAPIPrefix.size());
  if (rel == "oauth/token" && r.method == "POST" && !s.v2()) return refresh(s, r);
  if (!s.tokenAcceptedLocked(r)) return apiError(s, 401, "badToken");
  if (s.v2()) return v2Call(s, r, rel);
  if (rel == "downloader/links" && r.method == "GET") return listLinks(s);
  if (rel == "downloader/links" && r.method == "DELETE") return removeLinks(s, r);
  if (rel == "downloader/add" && r.method == "POST") return addLink(s, r);
  if (rel.starts_with("files/") && r.method == "GET") return listFiles(s, rel.substr(6));
  if (rel == "stream/transcode" && r.method == "POST") return transcode(r);
  return jsonAnswer(404, {{"error", "notFound"}});
}

// Runs with mu held by serve, so the handlers below it must neither lock it again nor block. The
// two OAuth paths lie outside the API prefix and thus need no bearer token.
Answer route(State& s, const RecordedRequest& r) {
  if (r.path == kDeviceCodePath && r.method == "POST") return deviceCode(s);
  if (r.path == kDeviceTokenPath && r.method == "POST") return deviceToken(s, r);
  if (r.path.starts_with(kAPIPrefix)) return apiCall(s, r);
  if (r.path == "/device" && r.method == "GET") return devicePage(s);
  // Does the same as Confirm(), reached through the device page: all waiting codes are confirmed
  // at once.
  if (r.path == "/_fake/confirm" && r.method == "POST") {
    for (auto& c : s.codes) c.confirmed = true;
    return {200, "<!DOCTYPE html><p id=\"confirmed\">Appareil autorisé</p>\n",
            "text/html; charset=utf-8"};
  }
  return jsonAnswer(404, {{"error", "notFound"}});
}

// What one answer of a file serves: the link's file from `from` on.
struct FileAnswer {
  std::string id;
  std::int64_t size = 0, from = 0, rate = 0, cut = -1;
};

// Collects everything a transfer needs while mu is held, so that the sending can run without it.
// Gives nothing for other paths or an unknown link id, and the request then goes on to the routes
// and their 404.
std::optional<FileAnswer> fileAnswerLocked(State& s, const RecordedRequest& r) {
  if (!r.path.starts_with("/dl/") || r.method != "GET") return std::nullopt;
  const std::string id = r.path.substr(4);
  auto link = std::find_if(s.links.begin(), s.links.end(),
                           [&](const FakeLinkRecord& l) { return l.id == id; });
  if (link == s.links.end()) return std::nullopt;
  FileAnswer file{id, link->size, 0, s.serveRate, s.cutNext};
  // A cut applies to one transfer: the first file answer after CutNextFile takes it, and a retry
  // is then served in full.
  s.cutNext = -1;
  const std::string range = r.header("Range");
  // Only the open-ended form is understood: "bytes=100-" starts at 100. Something like
  // "bytes=0-99" does not end in a dash and is ignored, so the whole file is sent with 200.
  if (range.starts_with("bytes=") && range.ends_with("-")) {
    std::int64_t from = 0;
    const auto [end, ec] = std::from_chars(range.data() + 6, range.data() + range.size() - 1, from);
    if (ec == std::errc() && end == range.data() + range.size() - 1) file.from = from;
  }
  return file;
}

// Sends the file in pieces, paced by the rate, counting what goes out; a cut ends the
// connection without the rest.
void serveFile(State& s, http::ResponseWriter& w, const FileAnswer& f) {
  // A start at or past the end cannot be satisfied and gets 416 with the real size. The size test
  // lets an empty file asked for from 0 through, to be answered with 200 and no bytes.
  if (f.from >= f.size && f.size > 0) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(f.size));
    w.WriteHeader(416);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  if (f.from > 0) {
    w.Header().Set("Content-Range", "bytes " + std::to_string(f.from) + "-" +
                                        std::to_string(f.size - 1) + "/" + std::to_string(f.size));
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  constexpr std::int64_t kPiece = 64 * 1024;
  std::string piece;
  const auto began = std::chrono::steady_clock::now();
  std::int64_t sent = 0;
  for (std::int64_t at = f.from; at < f.size; at += kPiece) {
    const std::int64_t n = std::min(kPiece, f.size - at);
    // The cut falls on piece borders: a piece that would go past the limit is not sent at all.
    // With a cut at 100000, the first 65536 bytes go out, and the second piece would make 131072,
    // so the connection ends there.
    if (f.cut >= 0 && sent + n > f.cut) {
      throw std::runtime_error("fake_debridlink: file answer cut on purpose");
    }
    piece.resize(static_cast<std::size_t>(n));
    // Bytes depend on their absolute offset in the file, so a transfer resumed at some position
    // continues exactly what an earlier one delivered.
    for (std::int64_t i = 0; i < n; ++i)
      piece[static_cast<std::size_t>(i)] = FakeDebridLink::FileByte(at + i);
    // A failed write or flush ends the transfer, and its piece is left out of ServedBytes.
    if (w.Write(piece) != piece.size() || !w.Flush()) return;
    sent += n;
    {
      // The lock is taken for each piece only, so other requests and the test's calls get through
      // during a long transfer. The closing check here lets a slow transfer stop early at
      // shutdown.
      std::lock_guard lock(s.mu);
      s.served[f.id] += n;
      if (s.closing) return;
    }
    if (f.rate > 0) {
      // The wait is measured from the start of the transfer, so time lost in writing does not add
      // up. At 65536 bytes per second, the first piece goes out at once and the second waits until
      // one second has passed.
      std::this_thread::sleep_until(began + std::chrono::microseconds(sent * 1000000 / f.rate));
    }
  }
}

void serve(State& s, http::ResponseWriter& w, http::Request& req) {
  RecordedRequest r = record(req);
  Answer answer;
  {
    std::unique_lock lock(s.mu);
    // Logged before any wait, so a test can see that a held request has arrived. Canned answers
    // are looked up after the wait, so one queued while the request is parked still applies to it.
    s.log.push_back(r);
    waitIfHeld(s, lock, r.path);
    if (s.failNext[r.path].empty() && s.answers.count(r.path) == 0) {
      if (auto file = fileAnswerLocked(s, r)) {
        // Must be given up before sending: serveFile locks the same non-recursive mutex after each
        // piece and would otherwise deadlock.
        lock.unlock();
        serveFile(s, w, *file);
        return;
      }
    }
    if (auto canned = cannedLocked(s, r)) {
      // The server ends a connection whose handler throws, without writing an answer.
      if (canned->drop) throw std::runtime_error("fake_debridlink: connection dropped on purpose");
      answer = std::move(*canned);
    } else {
      answer = route(s, r);
    }
  }
  w.Header().Set("Content-Type", answer.contentType);
  if (!answer.retryAfter.empty()) w.Header().Set("Retry-After", answer.retryAfter);
  w.WriteHeader(answer.status);
  w.Write(answer.body);
}

}  // namespace

// The handler holds its own shared pointer to the State, which therefore lives as long as the
// handler does.
FakeDebridLink::FakeDebridLink(Dialect dialect)
    : state_(std::make_shared<State>(dialect)),
      server_("fake Debrid-Link", [state = state_](http::ResponseWriter& w, http::Request& r) {
        serve(*state, w, r);
      }) {
  std::lock_guard lock(state_->mu);
  // The address is known only once the server member exists, so it is filled in here, under the
  // lock because handler threads read it. SiteURL itself takes no lock.
  state_->siteURL = SiteURL();
}

// The order matters: closing is set and parked requests are woken before the server is stopped,
// since a handler still waiting in waitIfHeld would otherwise have nothing left to release it.
FakeDebridLink::~FakeDebridLink() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->released.notify_all();
  server_.Stop();
}

std::string FakeDebridLink::SiteURL() const { return server_.URL(); }
std::string FakeDebridLink::APIURL() const { return SiteURL() + std::string(kAPIPrefix); }

void FakeDebridLink::SetDeviceOptions(DeviceOptions options) {
  std::lock_guard lock(state_->mu);
  state_->device = options;
}

void FakeDebridLink::SetSlowDown(int polls) {
  std::lock_guard lock(state_->mu);
  state_->slowDown = polls;
}

void FakeDebridLink::Confirm() {
  std::lock_guard lock(state_->mu);
  for (auto& c : state_->codes) c.confirmed = true;
}

// Returns true for a code that was already confirmed as well, and false for one that is unknown or
// whose tokens have been collected.
bool FakeDebridLink::ConfirmUserCode(std::string_view userCode) {
  std::lock_guard lock(state_->mu);
  for (auto& c : state_->codes) {
    if (c.userCode == userCode) return c.confirmed = true;
  }
  return false;
}

std::vector<std::string> FakeDebridLink::PendingUserCodes() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& c : state_->codes) {
    if (!c.confirmed) out.push_back(c.userCode);
  }
  return out;
}

void FakeDebridLink::SetTokenExpiresIn(std::int64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->tokenExpiresIn = seconds;
}

void FakeDebridLink::SetRefreshOmitsRefreshToken(bool on) {
  std::lock_guard lock(state_->mu);
  state_->refreshOmitsRefreshToken = on;
}

void FakeDebridLink::SetPageSize(int links) {
  std::lock_guard lock(state_->mu);
  state_->pageSize = links;
}

void FakeDebridLink::RequireIssuedTokens(bool on) {
  std::lock_guard lock(state_->mu);
  state_->requireIssued = on;
}

// Gives a test a pair that passes the issued-token checks without going through the device flow.
std::pair<std::string, std::string> FakeDebridLink::IssueTokens() {
  std::lock_guard lock(state_->mu);
  return state_->issueLocked();
}

void FakeDebridLink::SetNewLinkFile(std::string name, std::int64_t size) {
  std::lock_guard lock(state_->mu);
  state_->newLinkName = std::move(name);
  state_->newLinkSize = size;
}

void FakeDebridLink::SetNamesFromLinks(bool on) {
  std::lock_guard lock(state_->mu);
  state_->namesFromLinks = on;
}

// The rate is read when a transfer begins, so one already running keeps its pace. Zero or less
// means no pacing.
void FakeDebridLink::SetServeRate(std::int64_t bytesPerSecond) {
  std::lock_guard lock(state_->mu);
  state_->serveRate = bytesPerSecond;
}

void FakeDebridLink::CutNextFile(std::int64_t afterBytes) {
  std::lock_guard lock(state_->mu);
  state_->cutNext = afterBytes;
}

std::int64_t FakeDebridLink::ServedBytes(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->served.find(id);
  return it == state_->served.end() ? 0 : it->second;
}

void FakeDebridLink::SetNewLinkStatus(std::string status) {
  std::lock_guard lock(state_->mu);
  state_->newLinkStatus = std::move(status);
}

bool FakeDebridLink::SetLinkStatus(const std::string& id, const std::string& status) {
  std::lock_guard lock(state_->mu);
  for (auto& l : state_->links) {
    if (l.id == id) {
      l.status = status;
      return true;
    }
  }
  return false;
}

// Adds a link without a request, so nothing is logged and no token is needed. The status is the
// caller's, while name and size still follow the new-link settings.
std::string FakeDebridLink::AddLinkDirect(const std::string& url, const std::string& status) {
  std::lock_guard lock(state_->mu);
  return addLinkLocked(*state_, url, status);
}

std::vector<std::string> FakeDebridLink::LinkIDs() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> ids;
  for (const auto& l : state_->links) ids.push_back(l.id);
  return ids;
}

void FakeDebridLink::SetFiles(const std::string& parentID, std::string jsonArray) {
  std::lock_guard lock(state_->mu);
  state_->files[parentID] = std::move(jsonArray);
}

void FakeDebridLink::FailNext(const std::string& path, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->failNext[path].push_back({"", status, std::move(body)});
}

void FakeDebridLink::FailNextRetryAfter(const std::string& path, int status, std::int64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->failNext[path].push_back(
      {"", status, R"({"success":false,"error":"floodDetected"})", false, std::to_string(seconds)});
}

void FakeDebridLink::SetAnswer(const std::string& method, const std::string& path, int status,
                               std::string body) {
  std::lock_guard lock(state_->mu);
  // There is one standing answer per path: a second call for the same path replaces the first,
  // even if the method differs.
  state_->answers[path] = {method, status, std::move(body)};
}

// Drops queued failures along with standing answers, but leaves held paths held; those need
// Release.
void FakeDebridLink::ClearAnswers() {
  std::lock_guard lock(state_->mu);
  state_->answers.clear();
  state_->failNext.clear();
}

void FakeDebridLink::DropNext(const std::string& path) {
  std::lock_guard lock(state_->mu);
  // Shares the queue with FailNext, so drops and failures on a path happen in the order they were
  // set. The status 0 never goes out, because serve throws first.
  state_->failNext[path].push_back({"", 0, "", true});
}

void FakeDebridLink::Hold(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->held.push_back(path);
}

void FakeDebridLink::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->held.clear();
    // Clearing the list is not enough on its own, as a new Hold could restore the path before a
    // parked thread looks again; the changed number frees it anyway.
    ++state_->releaseGeneration;
  }
  state_->released.notify_all();
}

std::vector<RecordedRequest> FakeDebridLink::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<RecordedRequest> FakeDebridLink::Requests(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Leaves the locking to Requests; taking mu here as well would deadlock.
std::size_t FakeDebridLink::Count(std::string_view path) const { return Requests(path).size(); }

void FakeDebridLink::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

}  // namespace fakes
