// web_security: what every answer and every state-changing request goes through because the
// clients are browsers.
//
// FrontDoor wraps the whole route table. Every answer carries "X-Content-Type-Options: nosniff",
// "Referrer-Policy: same-origin" and a Content-Security-Policy that allows only this origin and
// no framing, so the pages must keep their scripts and styles in asset files. A page that plays
// a video from elsewhere (a stream page) widens its own answer's policy with AllowMediaFrom. A
// request whose method is neither GET nor HEAD is refused with 403 "Requête intersite refusée" when
// the browser marks it cross-site; SameSiteOnly applies the same refusal to a GET route that
// changes state, and refuses it too unless Sec-Fetch-Site is absent, "same-origin" or "none" (a
// sibling subdomain is "same-site"). Requests that carry neither Sec-Fetch-Site nor Origin
// (scripts, curl) pass.
//
// Before anything else FrontDoor checks the Host: a request with two Host fields, or one that is
// not a host (and port), gets 400; one whose Host names a domain other than localhost and the
// `allowedHosts` gets 421 with a plain-text reason, so that a page whose name was rebound to our
// address (DNS rebinding) reaches nothing. IP literals are always served; a request without a
// Host (HTTP/1.0) too.
//
// OverHTTPS and ClientAddress read the X-Forwarded-* headers only when the settings trust a
// reverse proxy; otherwise they come from the connection itself.
// Threads: no state besides the read-only settings, which must outlive the returned handlers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/http/http.h"

namespace guard {

http::Handler FrontDoor(http::Handler app, std::vector<std::string> allowedHosts = {});
http::Handler SameSiteOnly(http::Handler next);

// True when a browser says the request comes from another site: "Sec-Fetch-Site: cross-site",
// or an Origin whose host and port differ from the Host header (an opaque "null" origin too).
bool IsCrossSite(const http::Request& r);

// The Content-Security-Policy of every answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'";

// The fields every answer carries: FrontDoor sets them on the handlers' answers, and the server
// is given them for the answers it makes itself (to requests it could not read).
struct HeaderField {
  std::string_view name;
  std::string_view value;
};
inline constexpr HeaderField kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
    {"Content-Security-Policy", kContentSecurityPolicy},
};
// kSecurityHeaders as header fields.
http::Headers SecurityHeaders();

// Lets this answer's page play media from the origin of `url` (an http or https address);
// anything else leaves the policy as it is.
void AllowMediaFrom(http::ResponseWriter& w, std::string_view url);
// Lets this answer's page play media built in the page (MediaSource's blob: addresses), as a
// player of streams does.
void AllowMediaSource(http::ResponseWriter& w);

// Whether the browser reached us over HTTPS (then the session cookie is Secure).
bool OverHTTPS(const http::Request& r, const config::Settings& settings);

// The client's IP address, without the port: "203.0.113.7", "::1".
std::string ClientAddress(const http::Request& r, const config::Settings& settings);

}  // namespace guard
