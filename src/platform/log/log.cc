#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace logging {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed log write
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One output stream. Under load many threads log at once; each write(2) to the same file then
// queues in the kernel's lock on that file, where the logger's profile showed the waiting
// threads spinning. Here they queue on a lock of ours instead, which puts a waiting thread to
// sleep, and the line is built before the lock is taken, so only the write itself is held.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}

  void Line(std::string_view prefix, std::string_view line) {
    std::string text;
    text.reserve(prefix.size() + line.size() + 1);
    text.append(prefix);
    text.append(line);
    text += '\n';
    std::lock_guard lock(mu_);
    writeAll(fd_, text);
  }

 private:
  const int fd_;
  std::mutex mu_;  // held for one line's write: lines reach the stream whole and one at a time
};

Channel& channel(int fd) {
  static Channel out(STDOUT_FILENO);
  static Channel err(STDERR_FILENO);
  return fd == STDOUT_FILENO ? out : err;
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

void OutLine(std::string_view line) { channel(STDOUT_FILENO).Line("", line); }

void StdLine(std::string_view line) { channel(STDERR_FILENO).Line(StdPrefix(), line); }

}  // namespace logging
