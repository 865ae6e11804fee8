#include "platform/log/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace logging {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;  // nowhere to report a failed log write
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string OneLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string StdPrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void OutLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeAll(STDOUT_FILENO, text);
}

void StdLine(std::string_view line) {
  std::string text = StdPrefix();
  text += line;
  text += '\n';
  writeAll(STDERR_FILENO, text);
}

}  // namespace logging
