// logging: the two outputs of the process. Out writes a plain line on stdout (no time stamp);
// Std writes a line on stderr prefixed with the local "year/month/day hour:minute:second ".
// Each line reaches its stream whole, so lines of concurrent threads never interleave; while
// another thread is writing, a line may leave with that thread's next write, after the call has
// returned (Flush waits for it). A line given with a callback (OutLineThen) never makes its
// caller write.
// Every byte of a line that is not part of well-formed UTF-8 is written as an escape ("\xff"),
// so the log stays text whatever a file name or a peer held.
// Never pass a password, hash, token or secret to either.
#pragma once

#include <charconv>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace logging {

// `text` for a log line: control characters but tab (a line feed above all) written as escapes
// ("\n", "\r", "\x1b"), so a value a client or a peer chose can never start a line of its own
// or hide one. Other bytes pass unchanged.
std::string OneLine(std::string_view text);

// Writes `line` and a line feed to stdout.
void OutLine(std::string_view line);
// OutLine for a thread that must never wait for a write (an event loop): the line is written by
// the write another thread has under way or by the logger's own writer thread, in its order
// among the others, and `written` runs on that thread once it is out. Returns at once.
void OutLineThen(std::string_view line, std::function<void()> written);
// Writes the date prefix, `line` and a line feed to stderr.
void StdLine(std::string_view line);
// "2025/06/12 14:26:21 ": the prefix of the standard log, in local time.
std::string StdPrefix();
// Returns once every line logged before the call is written; for the end of the process.
void Flush();

namespace detail {

// Text and integers are appended directly: a stream per line costs a locale look-up per value,
// which the logger's profile showed under load. Anything else goes through its operator<<.
template <class T>
void append(std::string& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(value));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                       !std::is_same_v<T, char>) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
  } else {
    std::ostringstream s;
    s << value;
    out.append(s.str());
  }
}

// The text of this thread's lines is put together in one buffer that keeps its room from line
// to line, so that a line costs no allocation of its own (a guarded request logs one). Take
// leaves the thread's buffer empty: a line put together while another is (a value whose
// operator<< logs) gets a buffer of its own.
std::string TakeLineBuffer();
void GiveLineBufferBack(std::string buffer);

}  // namespace detail

template <class... Args>
std::string Concat(Args&&... args) {
  std::string out;
  (detail::append(out, args), ...);
  return out;
}

// Out("a ", 1, " b") prints "a 1 b\n" on stdout.
template <class... Args>
void Out(Args&&... args) {
  std::string line = detail::TakeLineBuffer();
  (detail::append(line, args), ...);
  OutLine(line);
  detail::GiveLineBufferBack(std::move(line));
}

// Out for a thread that must never wait for a write: see OutLineThen.
template <class... Args>
void OutThen(std::function<void()> written, Args&&... args) {
  std::string line = detail::TakeLineBuffer();
  (detail::append(line, args), ...);
  OutLineThen(line, std::move(written));
  detail::GiveLineBufferBack(std::move(line));
}

// Std("[DB] ", msg) prints "2025/06/12 14:26:21 [DB] msg\n" on stderr.
template <class... Args>
void Std(Args&&... args) {
  StdLine(Concat(std::forward<Args>(args)...));
}

}  // namespace logging
