/*
 * Builds the process settings from environment variables and offers two small text parsers, for
 * host lists and dialect names, plus one that takes the host out of a URL. FromEnvironment starts
 * from the defaults in Settings, lets non-empty variables replace them, then normalizes the base
 * URLs and fills in a missing session key. A bad number only logs a warning and keeps the default,
 * while an unknown dialect or a failing random source ends the process.
 */
#include "platform/config/config.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "platform/ascii.h"
#include "platform/decimal.h"
#include "platform/log/log.h"

namespace config {
namespace {

constexpr std::size_t kMaxDBConnections = 256;

// An empty variable counts as unset, so whatever default the caller put in `into` survives.
void readVar(const char* name, std::string& into) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') into = v;
}

// A whole number within [low, high]; anything else keeps the default, with a warning.
void readCount(const char* name, int low, int high, int& into) {
  std::string text;
  readVar(name, text);
  if (text.empty()) return;
  // Both limits are inclusive: with 1 to 32, "32" is taken, while "0" and "33" are refused and
  // leave `into` untouched.
  const auto value = decimal::Parse<int>(text);
  if (!value || *value < low || *value > high) {
    logging::Std(name, " is not a whole number from ", low, " to ", high, ": keeping ", into);
    return;
  }
  into = *value;
}

// Returns 32 raw bytes, which may include NULs, so the key must travel with its length. Any result
// but 1 from RAND_bytes means no usable key, and the process aborts.
std::string randomKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    logging::Std("no random source for the session key");
    std::abort();
  }
  return key;
}

void stripFinalSlash(std::string& url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

}  // namespace

// Keeps order and duplicates and drops empty items: " Example.COM. ,, b" gives "example.com" and
// "b".
std::vector<std::string> ParseHostList(std::string_view text) {
  std::vector<std::string> hosts;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The npos test ends the loop after the last item; without it, comma + 1 would wrap to 0 and
    // the same text would be read forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '.')) {
      item.remove_suffix(1);
    }
    if (item.empty()) continue;
    std::string host(item);
    for (char& c : host) c = ascii::Lower(c);
    hosts.push_back(std::move(host));
  }
  return hosts;
}

Settings FromEnvironment() {
  Settings s;
  readVar("VARNETTO_LISTEN", s.listen);
  readVar("VARNETTO_SECRET_KEY", s.secretKey);
  readVar("VARNETTO_DEBRIDLINK_CLIENT_ID", s.clientID);
  readVar("VARNETTO_DEBRIDLINK_CLIENT_SECRET", s.clientSecret);
  readVar("VARNETTO_DEBRIDLINK_SITE_URL", s.siteBaseURL);
  readVar("VARNETTO_DEBRIDLINK_API_URL", s.apiBaseURL);
  readVar("VARNETTO_TMDB_URL", s.tmdbBaseURL);
  readVar("VARNETTO_TMDB_TOKEN", s.tmdbToken);
  std::string trustProxy;
  readVar("VARNETTO_TRUST_PROXY", trustProxy);
  // Only "1" switches this on; "true" and "yes" leave it off, unlike the remove-done setting
  // below.
  s.trustProxy = trustProxy == "1";
  std::string allowedHosts;
  readVar("VARNETTO_ALLOWED_HOSTS", allowedHosts);
  s.allowedHosts = ParseHostList(allowedHosts);
  std::string connections;
  readVar("VARNETTO_DB_CONNECTIONS", connections);
  if (!connections.empty()) {
    const auto n = decimal::Parse<std::size_t>(connections);
    if (n && *n > 0 && *n <= kMaxDBConnections) {
      s.dbConnections = *n;
    } else {
      logging::Std("VARNETTO_DB_CONNECTIONS must be a number from 1 to ",
                   std::to_string(kMaxDBConnections), ": using the default");
    }
  }
  // Preset so that an unset or empty variable parses as V2.
  std::string dialect = "v2";
  readVar("VARNETTO_DEBRIDLINK_DIALECT", dialect);
  const auto parsed = ParseDebridLinkDialect(dialect);
  if (!parsed) {
    logging::Std("VARNETTO_DEBRIDLINK_DIALECT: unknown dialect \"", logging::OneLine(dialect),
                 "\" (described or v2)");
    std::exit(1);
  }
  s.debridLinkDialect = *parsed;
  std::string removeDone;
  readVar("VARNETTO_DEBRIDLINK_REMOVE_DONE", removeDone);
  s.debridLinkRemoveDone = removeDone == "1" || removeDone == "true" || removeDone == "yes";
  readVar("VARNETTO_NOTIFY_URL", s.notifyURL);
  readVar("VARNETTO_TMDB_IMAGE_URL", s.tmdbImageURL);
  readCount("VARNETTO_SCAN_LOOKUPS", 1, 32, s.scanLookups);
  readCount("VARNETTO_BODY_MEMORY", 1, 65536, s.bodyMemoryMB);
  readCount("VARNETTO_TRANSCODES", 1, 256, s.transcodes);
  readCount("VARNETTO_SEGMENTS_MB", 64, 1048576, s.segmentsMB);
  stripFinalSlash(s.siteBaseURL);
  stripFinalSlash(s.tmdbBaseURL);
  stripFinalSlash(s.tmdbImageURL);
  // The API address ends with a slash, while the three stripped above end without one, so paths
  // are joined to them differently. The empty test comes first because back() on an empty string
  // is undefined.
  if (s.apiBaseURL.empty() || s.apiBaseURL.back() != '/') s.apiBaseURL += '/';
  if (s.secretKey.empty()) {
    logging::Std(
        "VARNETTO_SECRET_KEY is not set: using a random key, sessions end with this process");
    s.secretKey = randomKey();
  }
  return s;
}

// The match is exact and case-sensitive: "V2" gives nullopt, on which FromEnvironment exits.
std::optional<DebridLinkDialect> ParseDebridLinkDialect(std::string_view text) {
  if (text == "described") return DebridLinkDialect::Described;
  if (text == "v2") return DebridLinkDialect::V2;
  return std::nullopt;
}

std::string HostOf(const std::string& url) {
  std::string rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);  // IPv6
  return rest.substr(0, rest.find(':'));
}

}  // namespace config
