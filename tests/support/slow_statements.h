// slow_statements: what a test that compares the log drops first. The database logs a statement
// that took longer than its threshold ("SLOW SQL >= 200ms [...] ..."); whether one does depends on
// the machine's load (a commit waits for the disk, which other processes share), not on the code
// under test, so a test that counts or compares lines leaves those out.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

inline std::string WithoutSlowStatements(std::string_view out) {
  std::string kept;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line =
        out.substr(0, end == std::string_view::npos ? out.size() : end + 1);
    out.remove_prefix(line.size());
    if (!line.starts_with("SLOW SQL >= ")) kept += line;
  }
  return kept;
}

}  // namespace testsupport
