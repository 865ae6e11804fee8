#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8.h"

namespace logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Appends `text` with every byte that is not part of well-formed UTF-8 written as an escape
// ("\xff"): a file name or a peer's answer may hold any bytes, and a log must stay readable
// text for whatever reads it.
void appendValidUTF8(std::string& out, std::string_view text) {
  std::size_t clean = 0;  // the start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceAt(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(text.substr(clean, i - clean));
    appendEscaped(out, static_cast<unsigned char>(text[i]));
    clean = ++i;
  }
  out.append(text.substr(clean));
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed log write
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One output stream. Under load many threads log at once. A write(2) per line under a lock
// made the threads queue behind each other's writes, each one put to sleep and woken again on
// a request's path (the profile of a guarded page under load showed those waits). Here a line
// is appended to the stream's pending text under a short lock; the thread that finds no write
// under way writes out everything pending, lines that others add meanwhile included, until
// nothing is left. So a thread never waits for another's write: its line leaves in the write
// under way or in the next one, whole, and in the order the lines were added.
//
// A thread that must never wait for a write at all (an event loop: a write to a file can block
// for milliseconds behind the file system's journal, a pipe for as long as its reader does not
// read) gives its line with a callback instead: the line joins the pending text, and the write
// under way, or else the channel's own writer thread, writes it and then runs the callback.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}

  void Line(std::string_view prefix, std::string_view line) {
    std::unique_lock lock(mu_);
    append(prefix, line);
    if (!writing_) writeOut(lock);
  }

  void LineThen(std::string_view line, std::function<void()> written) {
    std::unique_lock lock(mu_);
    append("", line);
    pendingDone_.push_back(std::move(written));
    if (writing_) return;  // the writer takes it with its next write, and calls back
    if (!writer_.joinable()) writer_ = std::thread([this] { writerThread(); });
    waiting_.fetch_add(1, std::memory_order_release);
    if (!writerAsleep_) return;  // it is looking for more: it takes this one without a wake-up
    writerWanted_ = true;
    lock.unlock();
    wanted_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    written_.wait(lock, [this] { return !writing_ && pending_.empty(); });
  }

 private:
  void append(std::string_view prefix, std::string_view line) {
    pending_.append(prefix);
    appendValidUTF8(pending_, line);
    pending_ += '\n';
  }

  // Writes everything pending, what others add meanwhile included, then the callbacks of the
  // lines written. Called with the lock held and no write under way; returns with it held.
  void writeOut(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    while (!pending_.empty()) {
      outgoing_.swap(pending_);
      outgoingDone_.swap(pendingDone_);
      lock.unlock();
      writeAll(fd_, outgoing_);
      outgoing_.clear();
      for (auto& done : outgoingDone_) done();
      outgoingDone_.clear();
      lock.lock();
    }
    writing_ = false;
    written_.notify_all();
  }

  // Lives as long as the process: the channels are never destroyed.
  // After each write it looks for more lines for a moment before it sleeps: under load the next
  // line comes within microseconds, and a loop then hands it over without waking a thread.
  [[noreturn]] void writerThread() {
    std::unique_lock lock(mu_);
    for (;;) {
      writerAsleep_ = true;
      wanted_.wait(lock, [this] { return writerWanted_; });
      writerAsleep_ = false;
      writerWanted_ = false;
      for (;;) {
        if (!writing_) writeOut(lock);
        const std::uint64_t seen = waiting_.load(std::memory_order_acquire);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookForMore;
        while (waiting_.load(std::memory_order_acquire) == seen &&
               std::chrono::steady_clock::now() < until) {
        }
        lock.lock();
        if (waiting_.load(std::memory_order_acquire) == seen) break;
      }
    }
  }
  static constexpr std::chrono::microseconds kLookForMore{30};

  const int fd_;
  std::mutex
      mu_;  // guards everything below but outgoing_ and outgoingDone_; never held for a write
  std::condition_variable written_;  // a writer has emptied pending_
  std::condition_variable wanted_;   // lines with callbacks wait and no write is under way
  std::string pending_;              // whole lines not yet handed to write(2)
  std::vector<std::function<void()>> pendingDone_;  // callbacks of lines in pending_
  bool writing_ = false;  // a thread is writing; it writes pending_ too before it stops
  bool writerWanted_ = false;
  bool writerAsleep_ = true;  // the writer thread waits on wanted_ (or has yet to start)
  std::atomic<std::uint64_t> waiting_{0};  // lines with callbacks given so far: the writer's cue
  std::string outgoing_;                   // the writer's own: what it is writing
  std::vector<std::function<void()>> outgoingDone_;  // the writer's own: to call once written
  std::thread writer_;                               // started by the first line with a callback
};

Channel& channel(int fd) {
  // Never destroyed: a writer thread may still wait on its channel when the process ends.
  static Channel& out = *new Channel(STDOUT_FILENO);
  static Channel& err = *new Channel(STDERR_FILENO);
  return fd == STDOUT_FILENO ? out : err;
}

}  // namespace

std::string OneLine(std::string_view text) {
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
      appendEscaped(out, c);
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

void OutLineThen(std::string_view line, std::function<void()> written) {
  channel(STDOUT_FILENO).LineThen(line, std::move(written));
}

void StdLine(std::string_view line) { channel(STDERR_FILENO).Line(StdPrefix(), line); }

void Flush() {
  channel(STDOUT_FILENO).Flush();
  channel(STDERR_FILENO).Flush();
}

}  // namespace logging
