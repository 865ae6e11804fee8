// config: the deployment settings, read once from the environment at start and read-only after.
// Handlers and tasks receive them as `const Settings&`; nothing reads the environment later.
// secretKey, clientSecret and tmdbToken are secrets: never log or render them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The shapes the Debrid-Link client speaks (VARNETTO_DEBRIDLINK_DIALECT): "v2", the service's
// public API v2 (the default), or "described", the paths and records of the system's own
// description.
enum class DebridLinkDialect { Described, V2 };

struct Settings {
  std::string listen = ":4000";  // VARNETTO_LISTEN
  std::string secretKey;         // VARNETTO_SECRET_KEY; signs and verifies session tokens
  std::string clientID;          // VARNETTO_DEBRIDLINK_CLIENT_ID
  std::string clientSecret;      // VARNETTO_DEBRIDLINK_CLIENT_SECRET
  std::string siteBaseURL = "https://debrid-link.com";         // no final "/"
  std::string apiBaseURL = "https://debrid-link.com/api/v2/";  // final "/"
  DebridLinkDialect debridLinkDialect = DebridLinkDialect::V2;
  // VARNETTO_DEBRIDLINK_REMOVE_DONE=1: in the v2 dialect, a job's link is removed from the
  // service's list once its file is copied (by default it is kept there).
  bool debridLinkRemoveDone = false;
  // VARNETTO_NOTIFY_URL: where a short French text is POSTed when a download reaches the library
  // or fails for good (an ntfy topic address, say); "" tells nobody. May hold a secret: never
  // logged.
  std::string notifyURL;
  std::string tmdbBaseURL = "https://api.themoviedb.org";  // no final "/"
  std::string tmdbToken;
  std::string tmdbImageURL = "https://image.tmdb.org/t/p";  // VARNETTO_TMDB_IMAGE_URL, no final "/"
  // VARNETTO_SCAN_LOOKUPS: the TMDB searches one library scan keeps in flight at once (1 to 32).
  int scanLookups = 8;
  // VARNETTO_TRUST_PROXY=1: the server stands behind a reverse proxy of our own, so the
  // X-Forwarded-Proto and X-Forwarded-For headers it sets tell the scheme and the client's
  // address. Without it those headers come from the client and are ignored.
  bool trustProxy = false;
  // VARNETTO_DB_CONNECTIONS: how many database connections the pool keeps at most; 0 (the
  // default) sizes it for the handler threads, one per core.
  std::size_t dbConnections = 0;
  // VARNETTO_BODY_MEMORY: megabytes of request bodies the server holds in memory at once, all
  // connections together (1 to 65536); the default is the server's own, http::kBodyBudgetBytes.
  int bodyMemoryMB = 256;
  // VARNETTO_ALLOWED_HOSTS: the host names, besides "localhost", that a request's Host may name
  // (comma-separated, kept in lower case without a final "."); IP literals are always served.
  std::vector<std::string> allowedHosts;
  // VARNETTO_TRANSCODES: the ffmpeg processes that make streams for browsers at once (1 to 256);
  // 0 (the default) allows one per two cores.
  int transcodes = 0;
  // VARNETTO_SEGMENTS_MB: megabytes the streams' segments may take on disk (64 to 1048576).
  int segmentsMB = 4096;
};

// "Films.Example.org., nas" -> {"films.example.org", "nas"}: lower case, trimmed, without the
// final "." of an absolute name; empty elements dropped.
std::vector<std::string> ParseHostList(std::string_view text);

// Reads the VARNETTO_* variables. Without VARNETTO_SECRET_KEY the key is 32 random bytes for
// this process only (sessions end with it) and a warning goes to stderr. An unknown
// VARNETTO_DEBRIDLINK_DIALECT is said on stderr and ends the process (exit status 1): the
// server would otherwise talk to the service in shapes it does not answer.
Settings FromEnvironment();

// "described" or "v2"; nullopt for anything else.
std::optional<DebridLinkDialect> ParseDebridLinkDialect(std::string_view text);

// The host name of a URL such as "https://debrid-link.com:443/x" -> "debrid-link.com".
std::string HostOf(const std::string& url);

}  // namespace config
