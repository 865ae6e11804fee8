// page_dir: what the tests of page handlers share: a working directory of the test's own with a
// templates/ folder (entered for the test, left and removed after it), probe templates that show
// which template ran and with what data, the project's own templates, and a handler served once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "tests/support/temp_db.h"

namespace testsupport {

class PageDir {
 public:
  PageDir() : before_(std::filesystem::current_path()), root_(dir_.Path()) {
    if (root_.empty()) throw std::runtime_error("mkdtemp failed");
    std::filesystem::create_directory(root_ / "templates");
    std::filesystem::current_path(root_);
  }
  ~PageDir() {
    std::error_code ignored;
    std::filesystem::current_path(before_, ignored);
  }
  PageDir(const PageDir&) = delete;
  PageDir& operator=(const PageDir&) = delete;

  void Write(const std::string& file, const std::string& text) const {
    std::ofstream(root_ / "templates" / file, std::ios::binary | std::ios::trunc) << text;
  }

  // Each file names itself and prints the keys it was given, so the answer shows which template
  // ran, whether the head file came with it, and with what data. `pages` take the head file,
  // `fragments` do not.
  void WriteProbeTemplates(std::initializer_list<std::string> pages,
                           std::initializer_list<std::string> fragments) const {
    Write("head.pages.tmpl", "{{$head}}<!DOCTYPE html>{{/head}}");
    const std::string keys =
        "{{#paths}}[{{ID}}|{{Path}}|{{PathName}}]{{/paths}}{{^paths}}no-paths{{/paths}}"
        "|{{Title}}|{{#Options}}<{{.}}>{{/Options}}";
    for (const std::string& name : pages)
      Write(name + ".pages.tmpl", "{{> head}}" + name + ":" + keys);
    for (const std::string& name : fragments) Write(name + ".pages.tmpl", name + ":" + keys);
  }

  // The project's own templates, copied into the directory.
  void CopyShippedTemplates() const {
    const std::filesystem::path shipped =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "templates";
    ASSERT_TRUE(std::filesystem::exists(shipped / "head.pages.tmpl")) << shipped;
    for (const auto& entry : std::filesystem::directory_iterator(shipped)) {
      if (entry.is_regular_file())
        std::filesystem::copy_file(entry.path(), root_ / "templates" / entry.path().filename());
    }
  }

 private:
  TempDir dir_;  // left before it is removed
  std::filesystem::path before_;
  std::filesystem::path root_;
};

// The body of the handler's answer to a request it must ignore (a POST with a body); its status
// in `status`.
inline std::string Serve(const http::Handler& handler, int& status) {
  http::ResponseRecorder w;
  http::Request r;
  r.method = "POST";  // ignored like everything else of the request
  r.body = "{\"x\": 1}";
  handler(w, r);
  status = w.Status();
  return w.body;
}

// Serves `handler` once and expects a 200 whose body holds `contains`.
inline void ExpectPageHolds(const http::Handler& handler, std::string_view contains) {
  int status = 0;
  const std::string body = Serve(handler, status);
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find(contains), std::string::npos) << body;
}

}  // namespace testsupport
