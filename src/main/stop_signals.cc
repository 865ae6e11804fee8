#include "main/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/log/log.h"

namespace stopsignals {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process as `signo` ends it by default, as if nothing had caught it.
[[noreturn]] void dieBy(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // not reached: the signal ends the process on its way out of raise
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = sys::Fd(::signalfd(-1, &set, SFD_CLOEXEC));
  wake_ = sys::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!signals_ || !wake_) {
    // Without a way to read them, the signals keep their default action: a stop at once
    // rather than none at all.
    logging::Std("signals: ", sys::ErrnoText(errno), "; SIGTERM and SIGINT end the server at once");
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  watcher_.join();
}

void StopSignals::OnStop(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
  if (hook_ && requested_.load()) hook_();
}

void StopSignals::firstSignal() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (hook_) hook_();
}

void StopSignals::watch() {
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    if (requested_.load()) dieBy(signo);
    firstSignal();
  }
}

}  // namespace stopsignals
