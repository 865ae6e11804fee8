#include "platform/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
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

// Whether a write(2) to `fd` ends without waiting on whoever reads it: a regular file, or a
// device that is not a terminal. Asked at every use: a stream may be redirected while it runs.
bool writesWithoutWaiting(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd) == 0);
}

// One output stream. Under load many threads log at once. A write(2) per line under a lock
// made the threads queue behind each other's writes, each one put to sleep and woken again on
// a request's path (the profile of a guarded page under load showed those waits). Here a line
// is appended to the stream's pending text under a short lock; the thread that finds no write
// under way writes out everything pending, lines that others add meanwhile included, until
// nothing is left. So a thread never waits for another's write: its line leaves in the write
// under way or in the next one, whole, and in the order the lines were added.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}

  void Line(std::string_view prefix, std::string_view line) {
    std::unique_lock lock(mu_);
    add(lock, prefix, line);
  }

  // Line, unless this thread would have to write to a stream that can keep it waiting.
  bool LineWithoutWaiting(std::string_view line) {
    const bool neverWaits = writesWithoutWaiting(fd_);
    std::unique_lock lock(mu_);
    if (!writing_ && !neverWaits) return false;
    add(lock, "", line);
    return true;
  }

  void Flush() {
    std::unique_lock lock(mu_);
    written_.wait(lock, [this] { return !writing_; });
  }

 private:
  void add(std::unique_lock<std::mutex>& lock, std::string_view prefix, std::string_view line) {
    pending_.append(prefix);
    pending_.append(line);
    pending_ += '\n';
    if (writing_) return;  // the writer takes it with its next write
    writing_ = true;
    while (!pending_.empty()) {
      outgoing_.swap(pending_);
      lock.unlock();
      writeAll(fd_, outgoing_);
      outgoing_.clear();
      lock.lock();
    }
    writing_ = false;
    written_.notify_all();
  }

  const int fd_;
  std::mutex mu_;  // guards pending_ and writing_; held to append a line, never for a write
  std::condition_variable written_;  // a writer has emptied pending_
  std::string pending_;              // whole lines not yet handed to write(2)
  bool writing_ = false;             // a thread is writing; it writes pending_ too before it stops
  std::string outgoing_;             // the writer's own: what it is writing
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

namespace detail {
namespace {

// Past this room a buffer is not kept: one long line does not hold memory for the thread's life.
constexpr std::size_t kKeptLineRoom = 4096;

std::string& spareLineBuffer() {
  thread_local std::string spare;
  return spare;
}

}  // namespace

std::string TakeLineBuffer() {
  std::string buffer = std::move(spareLineBuffer());
  spareLineBuffer() = std::string();
  buffer.clear();
  return buffer;
}

void GiveLineBufferBack(std::string buffer) {
  if (buffer.capacity() <= kKeptLineRoom) spareLineBuffer() = std::move(buffer);
}

}  // namespace detail

void OutLine(std::string_view line) { channel(STDOUT_FILENO).Line("", line); }

bool OutLineWithoutWaiting(std::string_view line) {
  return channel(STDOUT_FILENO).LineWithoutWaiting(line);
}

void StdLine(std::string_view line) { channel(STDERR_FILENO).Line(StdPrefix(), line); }

void Flush() {
  channel(STDOUT_FILENO).Flush();
  channel(STDERR_FILENO).Flush();
}

}  // namespace logging
