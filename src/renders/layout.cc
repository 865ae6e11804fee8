#include "renders/layout.h"

#include <utility>

#include "guard/guard.h"
#include "platform/http/recorder.h"
#include "renders/render.h"
#include "renders/template_data.h"

namespace renders {
namespace {

bool isHTMLPage(const http::ResponseRecorder& answer) {
  return answer.code == 200 && answer.headers.Get("Content-Type").starts_with("text/html");
}

// Sends a recorded answer as it was recorded.
void replay(http::ResponseWriter& w, const http::ResponseRecorder& answer) {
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

}  // namespace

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
