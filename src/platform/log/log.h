// logging: the two outputs of the process. Out writes a plain line on stdout (no time stamp);
// Std writes a line on stderr prefixed with the local "year/month/day hour:minute:second ".
// Each line reaches its stream in one write, so lines of concurrent threads never interleave.
// Never pass a password, hash, token or secret to either.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace logging {

// `text` for a log line: control characters but tab (a line feed above all) written as escapes
// ("\n", "\r", "\x1b"), so a value a client or a peer chose can never start a line of its own
// or hide one. Other bytes pass unchanged.
std::string OneLine(std::string_view text);

// Writes `line` and a line feed to stdout in one write.
void OutLine(std::string_view line);
// Writes the date prefix, `line` and a line feed to stderr in one write.
void StdLine(std::string_view line);
// "2025/06/12 14:26:21 ": the prefix of the standard log, in local time.
std::string StdPrefix();

template <class... Args>
std::string Concat(Args&&... args) {
  std::ostringstream s;
  (s << ... << std::forward<Args>(args));
  return s.str();
}

// Out("a ", 1, " b") prints "a 1 b\n" on stdout.
template <class... Args>
void Out(Args&&... args) {
  OutLine(Concat(std::forward<Args>(args)...));
}

// Std("[DB] ", msg) prints "2025/06/12 14:26:21 [DB] msg\n" on stderr.
template <class... Args>
void Std(Args&&... args) {
  StdLine(Concat(std::forward<Args>(args)...));
}

}  // namespace logging
