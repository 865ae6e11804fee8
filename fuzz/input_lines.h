// input_lines: a fuzz input cut into its lines, for targets whose input is one field per line.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace fuzzing {

// The lines of `text`, without their line feeds; a last line without one counts too.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    out.push_back(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  }
  return out;
}

}  // namespace fuzzing
