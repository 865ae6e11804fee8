// Fuzzes what the browser protections read from a request's head: Origin, Host and
// Sec-Fetch-Site (the cross-site refusal), Accept and Hx-Request (a browser navigation), the
// X-Forwarded-* headers behind a trusted proxy (the client's address, HTTPS), the path a login
// sends the person back to, and a stream address that widens a page's policy.
// First byte: bit 0 trusts a proxy, bit 1 makes the method POST. Then lines: Origin, Host,
// Sec-Fetch-Site, Accept, X-Forwarded-For, X-Forwarded-Proto, the peer address, a stream
// address, a request target. An empty line leaves its header out.
// Checks: an address back to a page stays on this site and in one header line; a widened policy
// is one header line naming one source; an Origin made of the Host itself is never cross-site.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"
#include "guard/web_security.h"
#include "input_lines.h"
#include "platform/http/recorder.h"

namespace {

bool oneHeaderLine(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkLoginAddress(std::string_view target) {
  const std::string address = guard::LoginAddressFor(target);
  if (address != "/login" && !address.starts_with("/login?next=")) std::abort();
  if (!oneHeaderLine(address) || address.find(' ') != std::string::npos) std::abort();
  if (guard::IsSameSitePath(target) && (target.size() > 1 && target[1] == '/')) std::abort();
}

void checkMediaPolicy(std::string_view url) {
  http::ResponseRecorder w;
  guard::AllowMediaFrom(w, url);
  const std::string policy = w.Header().Get("Content-Security-Policy");
  if (policy.empty()) return;
  constexpr std::string_view kHead = "default-src 'self'; media-src 'self' ";
  constexpr std::string_view kTail = "; frame-ancestors 'none'";
  if (!policy.starts_with(kHead) || !policy.ends_with(kTail)) std::abort();
  const std::string_view source =
      std::string_view(policy).substr(kHead.size(), policy.size() - kHead.size() - kTail.size());
  if (source.find_first_of(" ;,'\t\r\n") != std::string_view::npos || !oneHeaderLine(source))
    std::abort();
}

// A plain host ("example.com:4000") as its own origin is same-site, whatever its letter case.
void checkOwnOrigin(std::string_view host, bool post) {
  if (host.empty() ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:") != std::string_view::npos ||
      host.front() == ':' || host.find(':') != host.rfind(':'))
    return;
  http::Request r;
  r.method = post ? "POST" : "GET";
  r.headers.Set("Host", std::string(host));
  r.headers.Set("Origin", "http://" + std::string(host));
  if (guard::IsCrossSite(r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::vector<std::string_view> f =
      fuzzing::Lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  f.resize(9);

  http::Request r;
  r.method = (mode & 2) != 0 ? "POST" : "GET";
  static constexpr const char* kNames[] = {
      "Origin", "Host", "Sec-Fetch-Site", "Accept", "X-Forwarded-For", "X-Forwarded-Proto"};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!f[i].empty()) r.headers.Set(kNames[i], std::string(f[i]));
  }
  r.remoteAddr = std::string(f[6]);
  config::Settings settings;
  settings.trustProxy = (mode & 1) != 0;

  (void)guard::IsCrossSite(r);
  (void)guard::IsBrowserNavigation(r);
  (void)guard::OverHTTPS(r, settings);
  (void)guard::ClientAddress(r, settings);
  checkMediaPolicy(f[7]);
  checkLoginAddress(f[8]);
  checkOwnOrigin(f[1], (mode & 2) != 0);
  return 0;
}
