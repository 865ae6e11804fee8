// sys: the small owners and texts of the operating-system level that several units need: an
// owned file descriptor, and errno's description in the lower-case form this system's error
// texts use ("no such file or directory"). Header only.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/ascii.h"

namespace sys {

// Owns one file descriptor and closes it at the end; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// strerror's text with its first letter lowered: "permission denied". Thread-safe.
inline std::string ErrnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  if (!text.empty()) text.front() = ascii::Lower(text.front());
  return text;
}

}  // namespace sys
