// The built-in stream page of a finished job: the file's name, the way back to the downloads and
// a video element whose source is the job's stream address at the service. Its look comes from a
// stylesheet, as the pages' security policy refuses inline styles. The doctype, language and
// viewport make a phone lay it out at its own width (without them it draws the page 980 px wide and
// shrinks the video's controls to a third) and let screen readers speak it in French.

#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "download/download_jobs.h"
#include "download/job_handlers.h"
#include "guard/web_security.h"
#include "platform/ascii.h"
#include "platform/http/http.h"

namespace download {
namespace {

constexpr std::string_view kNotAvailable = "Stream non disponible";

// Only an absolute http or https address may become the video's source: anything else
// (javascript:, data:, ...) would let a crafted address run script in our origin.
bool isWebAddress(std::string_view url) {
  return ascii::StartsWithFold(url, "http://") || ascii::StartsWithFold(url, "https://");
}

// Keeps what an URL may hold as it stands (letters, digits, the RFC 3986 delimiters and
// existing %-escapes) and %-encodes every other byte, quotes, spaces, "<" and ">" included.
std::string normalizeURL(std::string_view url) {
  static constexpr std::string_view kKept = "!#$&*+,/:;=?@[]-._~%";
  std::string out;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || kKept.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

}  // namespace

std::string StreamPage(std::string_view streamURL, std::string_view fileName) {
  if (!isWebAddress(streamURL)) return "";
  const std::string src = http::HTMLEscape(normalizeURL(streamURL));
  const std::string name = http::HTMLEscape(fileName.empty() ? "Vidéo" : fileName);
  return "<!DOCTYPE html>\n"
         "<html lang=\"fr\">\n"
         "<head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"description\" content=\"Lecture de " +
         name +
         " dans varnetto\">"
         "<title>" +
         name +
         " · Streaming</title>"
         "<link rel=\"stylesheet\" href=\"/templates/assets/stream.css\"></head>\n"
         "<body class=\"varnetto-stream\">\n"
         "  <header class=\"varnetto-stream-bar\"><a href=\"/downloads\">Retour aux "
         "téléchargements</a><h1>" +
         name +
         "</h1></header>\n"
         "  <video controls autoplay>\n"
         "    <source src=\"" +
         src +
         "\" type=\"video/mp4\">\n"
         "    Votre navigateur ne supporte pas la vidéo HTML5.\n"
         "  </video>\n"
         "</body>\n"
         "</html>";
}

http::Handler HandleStreamPage(const JobTable& jobs) {
  return [&jobs](http::ResponseWriter& w, http::Request& r) {
    const JobRef job = jobs.FindJob(r.Var("id"));
    if (job == nullptr) return http::TextError(w, 404, kNotAvailable);
    const DownloadJob record = job->Get();
    const std::string& streamURL = record.StreamURL;
    const std::string page = StreamPage(streamURL, record.FileName);
    if (page.empty()) return http::TextError(w, 404, kNotAvailable);
    // The video comes from the service's own servers, whichever host the address names.
    guard::AllowMediaFrom(w, streamURL);
    // No content type is set: the page is sniffed as text/html from its first bytes. A failed
    // write (the client has gone) is ignored.
    (void)w.Write(page);
  };
}

}  // namespace download
