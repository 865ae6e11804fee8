/*
 * Starts programs with posix_spawn and owns them until they are reaped. Spawn wires the three
 * standard streams and yields a Child whose pid_ decides what its methods do: above zero it names
 * a process still to be reaped, and every way of reaping sets it to -1, so a number the system may
 * since have given to another process is not signalled. Run builds on this: it makes two pipes,
 * spawns, reads both until they close, then polls Running for the exit status. Its early returns
 * need no cleanup, as the Child's destructor kills and reaps.
 */
#include "media/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/sys/sys.h"

extern char** environ;

namespace media {
namespace {

constexpr std::size_t kErrTailBytes = 4096;

// posix_spawn's file actions, destroyed with their owner.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

Result<sys::Fd> devNull(int flags) {
  sys::Fd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return Fail(ErrorCode::Internal, "open /dev/null: " + sys::ErrnoText(errno));
  return fd;
}

// Both ends close on exec: the child gets only the copies dup2 makes.
Result<std::pair<sys::Fd, sys::Fd>> pipeOf() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return Fail(ErrorCode::Internal, "pipe: " + sys::ErrnoText(errno));
  return std::pair{sys::Fd(ends[0]), sys::Fd(ends[1])};
}

// Reads what `fd` has now into `into`; false at its end or on an error.
bool drain(int fd, std::string& into, std::size_t keepLast) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  // Only the last keepLast bytes stay; 0 keeps them all. With 4096, 4000 bytes held and 500 read
  // make 4500, so the first 404 are erased.
  if (keepLast > 0 && into.size() > keepLast) into.erase(0, into.size() - keepLast);
  return true;
}

}  // namespace

Result<Child> Child::Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  if (argv.empty()) return Fail(ErrorCode::Invalid, "no program to run");
  sys::Fd in = TRY(devNull(O_RDONLY));
  sys::Fd null = TRY(devNull(O_WRONLY));
  // The actions are carried out during posix_spawnp, so the descriptors they name must stay open
  // until it returns. The copies dup2 makes do not close on exec, which is how they reach the new
  // program.
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), outFd >= 0 ? outFd : null.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), errFd >= 0 ? errFd : null.get(), STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so that is what gets reported, not errno.
  const int err = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (err != 0) return Fail(ErrorCode::Internal, "spawn " + argv[0] + ": " + sys::ErrnoText(err));
  return Child(pid);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exitStatus_(other.exitStatus_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed and reaped first; overwriting pid_ alone would leave it
    // running with no owner.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    exitStatus_ = other.exitStatus_;
  }
  return *this;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // 0 means there is nothing to reap yet. Without WUNTRACED a paused process gives 0 too, so it
  // counts as running.
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  exitStatus_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

void Child::Pause() {
  // The check matters: kill with -1 would signal every process this one may signal, and with 0 its
  // own group.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Child::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGKILL also ends a stopped process, so a paused one needs no Resume first. exitStatus_ is left
// as it was.
void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int Child::Wait() {
  if (pid_ <= 0) return exitStatus_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitStatus_;
}

Result<RunOutput> Run(const std::vector<std::string>& argv, const RunLimits& limits,
                      std::stop_token stop) {
  auto [outRead, outWrite] = TRY(pipeOf());
  auto [errRead, errWrite] = TRY(pipeOf());
  Child child = TRY(Child::Spawn(argv, outWrite.get(), errWrite.get()));
  // While this process holds a write end, the read end never reports its end, and the loop below
  // would go on until the deadline.
  outWrite.reset();
  errWrite.reset();
  RunOutput output;
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(ErrorCode::Cancelled,
                  argv[0] + " timed out after " + std::to_string(limits.time.count()) + " ms");
    }
    if (stop.stop_requested()) return Fail(ErrorCode::Cancelled, argv[0] + " stopped");
    // poll skips a negative descriptor and sets its revents to 0, so a pipe that has closed no
    // longer wakes the loop.
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                     {errOpen ? errRead.get() : -1, POLLIN, 0}};
    // A short wait at most, so that a stop request is seen soon.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR)
      return Fail(ErrorCode::Internal, "poll: " + sys::ErrnoText(errno));
    if (ready <= 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      outOpen = drain(outRead.get(), output.out, 0);
      if (output.out.size() > limits.outputBytes) {
        return Fail(ErrorCode::Invalid, argv[0] + " output larger than " +
                                            std::to_string(limits.outputBytes) + " bytes");
      }
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Standard error is read on even when the tail is full, since a pipe nobody empties would
      // block the program.
      errOpen = drain(errRead.get(), output.errTail, kErrTailBytes);
    }
  }
  // Both pipes closed: it is ending; one that lingers past the limit is killed all the same.
  while (child.Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorCode::Cancelled,
                  argv[0] + " timed out after " + std::to_string(limits.time.count()) + " ms");
    }
    ::usleep(2000);
  }
  // A non-zero exit status is still a success of Run: the caller has to look at exitStatus.
  output.exitStatus = child.ExitStatus();
  return output;
}

}  // namespace media
