#include "guard/web_security.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace guard {
namespace {

constexpr std::string_view kCrossSiteRefused = "Requête intersite refusée";
constexpr std::string_view kBadHost = "Requête invalide : il faut un et un seul champ Host valide";
constexpr std::string_view kUnknownHost =
    "Hôte non servi : ce serveur ne répond qu'à localhost, à ses adresses IP et aux noms de "
    "VARNETTO_ALLOWED_HOSTS";

struct HostPort {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // "" when the text gave none
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::Lower(c);
  return out;
}

// "Example.com:8080" -> {"example.com", "8080"}; "[::1]:4000" -> {"[::1]", "4000"}.
HostPort splitHostPort(std::string_view text) {
  std::size_t hostEnd = text.size();
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    hostEnd = close == std::string_view::npos ? text.size() : close + 1;
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  HostPort hp{lowerASCII(text.substr(0, hostEnd)), ""};
  if (hostEnd < text.size() && text[hostEnd] == ':')
    hp.port = std::string(text.substr(hostEnd + 1));
  return hp;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// Whether an Origin header ("https://host:port", or "null") names the host the request went to.
// The Host header seldom carries the port its scheme implies, so both sides fill it in.
bool sameOrigin(std::string_view origin, std::string_view hostHeader) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
  const std::string scheme = lowerASCII(origin.substr(0, sep));
  const std::string implied = defaultPort(scheme);
  if (implied.empty()) return false;
  HostPort from = splitHostPort(origin.substr(sep + 3));
  HostPort to = splitHostPort(hostHeader);
  if (from.host.empty() || from.host.find_first_of("/?#@") != std::string::npos) return false;
  if (from.port.empty()) from.port = implied;
  if (to.port.empty()) to.port = implied;
  return from.host == to.host && from.port == to.port;
}

bool changesNothingByItsMethod(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

void refuseCrossSite(http::ResponseWriter& w) { http::TextError(w, 403, kCrossSiteRefused); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first element of a comma-separated header value, trimmed.
std::string_view firstElement(std::string_view value) {
  value = value.substr(0, value.find(','));
  return trim(value);
}

// The last element of a comma-separated header value, trimmed.
std::string_view lastElement(std::string_view value) {
  if (const std::size_t comma = value.rfind(','); comma != std::string_view::npos)
    value.remove_prefix(comma + 1);
  return trim(value);
}

// The scheme and host of an http or https URL, as a CSP source: "https://debrid-link.com:8443";
// "" for another scheme, or when the URL holds anything a source expression could not.
std::string originOf(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = lowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  const std::size_t end = url.find_first_of("/?#", sep + 3);
  const std::string_view origin = url.substr(0, end);
  for (const char c : origin) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view(":/.-[]").find(c) != std::string_view::npos;
    if (!allowed) return "";
  }
  return origin.size() > sep + 3 ? std::string(origin) : "";
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isIPv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

enum class HostVerdict { kServed, kInvalid, kNotServed };

// A Host value ("name", "name:port", "192.0.2.1:4000", "[::1]:4000"): an IP literal is always
// served, since a rebinding page can only ever reach us under a name; a name only when it is
// localhost or listed.
HostVerdict judgeHost(std::string_view value, const std::vector<std::string>& allowed) {
  value = trim(value);
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return HostVerdict::kInvalid;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return HostVerdict::kInvalid;
    if (!rest.empty()) port = rest.substr(1);
    if (!isIPv6(std::string(host))) return HostVerdict::kInvalid;
    return isDigits(port) && port.size() <= 5 ? HostVerdict::kServed : HostVerdict::kInvalid;
  }
  if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty() || !isDigits(port) || port.size() > 5) return HostVerdict::kInvalid;
  std::string name = lowerASCII(host);
  if (!std::all_of(name.begin(), name.end(), isHostNameChar)) return HostVerdict::kInvalid;
  if (isIPv4(name)) return HostVerdict::kServed;
  if (name.back() == '.') name.pop_back();  // "localhost." is localhost
  if (name == "localhost") return HostVerdict::kServed;
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end() ? HostVerdict::kServed
                                                                          : HostVerdict::kNotServed;
}

// Two Host fields, or one that is no host, are malformed requests; without any (HTTP/1.0) there
// is no name to rebind.
HostVerdict judgeHosts(const http::Request& r, const std::vector<std::string>& allowed) {
  const std::vector<std::string> hosts = r.headers.Values("Host");
  if (hosts.empty()) return HostVerdict::kServed;
  if (hosts.size() > 1) return HostVerdict::kInvalid;
  return judgeHost(hosts.front(), allowed);
}

// A GET that changes state is let through only when the browser says the request comes from
// this very origin, or from a person (typed address, bookmark), or says nothing (scripts): a
// sibling subdomain is "same-site", and its image tag must not delete anything.
bool fetchedFromThisOrigin(const http::Request& r) {
  for (const std::string& site : r.headers.Values("Sec-Fetch-Site")) {
    const std::string_view v = trim(site);
    if (!ascii::EqualFold(v, "same-origin") && !ascii::EqualFold(v, "none")) return false;
  }
  return true;
}

}  // namespace

bool IsCrossSite(const http::Request& r) {
  if (ascii::EqualFold(r.headers.Get("Sec-Fetch-Site"), "cross-site")) return true;
  if (!r.headers.Has("Origin")) return false;
  const std::string origin = r.headers.Get("Origin");
  const std::string host = r.headers.Get("Host");
  return !sameOrigin(trim(origin), trim(host));
}

void AllowMediaFrom(http::ResponseWriter& w, std::string_view url) {
  const std::string origin = originOf(url);
  if (origin.empty()) return;
  w.Header().Set("Content-Security-Policy",
                 "default-src 'self'; media-src 'self' " + origin + "; frame-ancestors 'none'");
}

void AllowMediaSource(http::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy",
                 "default-src 'self'; media-src 'self' blob:; frame-ancestors 'none'");
}

http::Handler FrontDoor(http::Handler app, std::vector<std::string> allowedHosts) {
  return [app = std::move(app), allowedHosts = std::move(allowedHosts)](http::ResponseWriter& w,
                                                                        http::Request& r) {
    http::Headers& h = w.Header();
    for (const HeaderField& f : kSecurityHeaders) h.Set(f.name, std::string(f.value));
    switch (judgeHosts(r, allowedHosts)) {
      case HostVerdict::kInvalid:
        return http::TextError(w, 400, kBadHost);
      case HostVerdict::kNotServed:
        return http::TextError(w, 421, kUnknownHost);
      case HostVerdict::kServed:
        break;
    }
    if (!changesNothingByItsMethod(r) && IsCrossSite(r)) return refuseCrossSite(w);
    app(w, r);
  };
}

http::Headers SecurityHeaders() {
  http::Headers h;
  for (const HeaderField& f : kSecurityHeaders) h.Set(f.name, std::string(f.value));
  return h;
}

http::Handler SameSiteOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (IsCrossSite(r) || !fetchedFromThisOrigin(r)) return refuseCrossSite(w);
    next(w, r);
  };
}

bool OverHTTPS(const http::Request& r, const config::Settings& settings) {
  if (!settings.trustProxy) return false;  // this server itself speaks plain HTTP only
  const std::string proto = r.headers.Get("X-Forwarded-Proto");
  return ascii::EqualFold(firstElement(proto), "https");
}

std::string ClientAddress(const http::Request& r, const config::Settings& settings) {
  if (settings.trustProxy) {
    // Our proxy appends the address it saw to whatever the client sent: only the last counts.
    const std::vector<std::string> forwarded = r.headers.Values("X-Forwarded-For");
    if (!forwarded.empty()) {
      const std::string_view last = lastElement(forwarded.back());
      if (!last.empty()) return std::string(last);
    }
  }
  HostPort peer = splitHostPort(r.remoteAddr);
  if (peer.host.size() >= 2 && peer.host.front() == '[')
    peer.host = peer.host.substr(1, peer.host.size() - 2);
  return peer.host;
}

}  // namespace guard
