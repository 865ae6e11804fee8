// child: the programs this unit runs (ffprobe, ffmpeg), started with posix_spawn from an
// argument vector (never through a shell, so no file name is ever read as a command), with
// standard input on /dev/null.
//   Child    one running program that this process owns: killed (SIGKILL) and reaped when its
//            owner ends it or goes, paused and resumed by SIGSTOP / SIGCONT.
//   Run      runs a program to its end and gives its standard output, within a time limit and an
//            output bound: past either the program is killed and Run fails (Cancelled "timed
//            out after N ms", Invalid "output larger than N bytes"). A stop request kills it too.
// Threads: a Child is used by one owner at a time (its owner's lock); Run from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

namespace media {

class Child {
 public:
  Child() = default;
  // Starts argv[0] (an absolute path, or a name looked up in PATH) with `argv`; its standard
  // output and error go to `outFd` / `errFd` (-1: /dev/null).
  static Result<Child> Spawn(const std::vector<std::string>& argv, int outFd = -1, int errFd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  explicit operator bool() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Whether it still runs (reaps it when it has ended); false for an empty Child.
  bool Running();
  // The exit status once it has ended by itself (-1 while it runs or when killed).
  int ExitStatus() const { return exitStatus_; }
  void Pause();
  void Resume();
  // SIGKILL and reap; nothing once it has ended.
  void Kill();
  // Waits until it ends by itself; its exit status, or -1 when a signal ended it.
  int Wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

struct RunLimits {
  std::chrono::milliseconds time{10000};
  std::size_t outputBytes = std::size_t{8} << 20;
};

struct RunOutput {
  int exitStatus = -1;
  std::string out;
  std::string errTail;  // the last few kilobytes of standard error, for the log
};

Result<RunOutput> Run(const std::vector<std::string>& argv, const RunLimits& limits,
                      std::stop_token stop = {});

}  // namespace media
