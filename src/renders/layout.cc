/*
 * Runs a wrapped fragment into an in-memory recorder, so that its status and headers can be judged
 * before anything reaches the client. A 200 HTML answer becomes the content of the layout; another
 * answer is replayed. The not-found page is recorded too, since writing it straight out would
 * settle the status before 404 could be set. Requests that are no navigation write directly to the
 * real writer.
 */
#include "renders/layout.h"

#include <utility>

#include "guard/guard.h"
#include "platform/http/recorder.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {
namespace {

// A fragment that wrote nothing still has code 0 and fails this test, so it is replayed without a
// layout.
bool isHTMLPage(const http::ResponseRecorder& answer) {
  return answer.code == 200 && answer.headers.Get("Content-Type").starts_with("text/html");
}

// Sends a recorded answer as it was recorded.
void replay(http::ResponseWriter& w, const http::ResponseRecorder& answer) {
  // Headers go first, since WriteHeader settles them; Add keeps several values under one name.
  for (const auto& [name, value] : answer.headers.All()) w.Header().Add(name, value);
  w.WriteHeader(answer.code == 0 ? 200 : answer.code);
  if (!answer.body.empty()) w.Write(answer.body);
}

void renderInLayout(http::ResponseWriter& w, const Section& section, const std::string& content) {
  renderTemplate(w, "layout",
                 Map({{"section", TextData(section.key)},
                      {"title", TextData(section.title)},
                      {"heading", TextData(section.heading)},
                      {"content", Data(content)}}));
}

// Enough of the address to recognise it; the head of a request may be far longer.
constexpr std::size_t kShownPathBytes = 200;

std::string shownPath(const http::Request& r) {
  if (r.path.size() <= kShownPathBytes) return r.path;
  // Cuts between UTF-8 characters: with a two-byte character at bytes 199 and 200, byte 200 is a
  // continuation byte, so the cut moves back to 199.
  std::size_t cut = kShownPathBytes;
  while (cut > 0 && (static_cast<unsigned char>(r.path[cut]) & 0xC0) == 0x80) --cut;
  return r.path.substr(0, cut) + "…";
}

}  // namespace

void NotFound(http::ResponseWriter& w, http::Request& r) {
  if (!guard::IsBrowserNavigation(r)) return http::TextError(w, 404, "404 page not found");
  http::ResponseRecorder page;
  renderTemplate(page, "not_found", Map({{"path", TextData(shownPath(r))}}));
  // A template that fails to load answers 500 here, which must not be masked as a 404.
  if (page.code != 0 && page.code != 200) return replay(w, page);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(404);
  w.Write(page.body);
}

http::Handler InLayout(Section section, http::Handler fragment) {
  return [section = std::move(section), fragment = std::move(fragment)](http::ResponseWriter& w,
                                                                        http::Request& r) {
    if (!guard::IsBrowserNavigation(r)) return fragment(w, r);
    http::ResponseRecorder answer;
    fragment(answer, r);
    if (!isHTMLPage(answer)) return replay(w, answer);
    renderInLayout(w, section, answer.body);
  };
}

http::Handler PageOnNavigation(http::Handler page, http::Handler fragment) {
  return [page = std::move(page), fragment = std::move(fragment)](http::ResponseWriter& w,
                                                                  http::Request& r) {
    if (guard::IsBrowserNavigation(r)) return page(w, r);
    fragment(w, r);
  };
}

}  // namespace renders
