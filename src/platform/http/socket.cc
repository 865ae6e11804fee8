#include "platform/http/socket.h"

#include <sys/eventfd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <system_error>

#include "platform/http/limits.h"

namespace http::internal {

bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A hang-up still lets a read report the end of the stream, so only errors fail here.
    return (p.revents & (POLLNVAL | POLLERR)) == 0 || (p.revents & events) != 0;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, kWriteStallTimeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::chrono::milliseconds SocketReader::remaining() const {
  if (stall_.count() > 0) return stall_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
}

std::size_t SocketReader::readInto(void* data, std::size_t size, boost::beast::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    const auto left = remaining();
    if (left.count() <= 0 || !WaitFor(fd_, POLLIN, left)) {
      ec = boost::beast::error::timeout;
      return 0;
    }
  }
}

DisconnectWatcher::DisconnectWatcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wakeFd_) throw std::system_error(errno, std::system_category(), "eventfd");
  thread_ = std::thread([this] { loop(); });
}

DisconnectWatcher::~DisconnectWatcher() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake();
  thread_.join();
}

void DisconnectWatcher::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the poll, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void DisconnectWatcher::Watch(int fd, std::stop_source source) {
  {
    std::lock_guard lock(mu_);
    watched_[fd] = Entry{std::move(source), nextGeneration_++, false};
  }
  wake();
}

void DisconnectWatcher::Unwatch(int fd) {
  {
    std::lock_guard lock(mu_);
    watched_.erase(fd);
  }
  wake();
}

std::vector<std::stop_source> DisconnectWatcher::collect(
    const std::vector<pollfd>& fds, const std::vector<std::uint64_t>& generations) {
  std::vector<std::stop_source> gone;
  std::lock_guard lock(mu_);
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const auto it = watched_.find(fds[i].fd);
    if (it == watched_.end() || it->second.generation != generations[i]) continue;
    bool hungUp = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (!hungUp && (fds[i].revents & POLLIN) != 0) {
      char c;
      const ssize_t n = ::recv(fds[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      hungUp = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      if (!hungUp) it->second.dataPending = true;
    }
    if (hungUp) {
      gone.push_back(it->second.source);
      watched_.erase(it);
    }
  }
  return gone;
}

void DisconnectWatcher::loop() {
  for (;;) {
    std::vector<pollfd> fds{{wakeFd_.get(), POLLIN, 0}};
    std::vector<std::uint64_t> generations{0};
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      for (const auto& [fd, entry] : watched_) {
        const short events = entry.dataPending ? POLLRDHUP : (POLLIN | POLLRDHUP);
        fds.push_back({fd, events, 0});
        generations.push_back(entry.generation);
      }
    }
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) continue;  // EINTR; nothing else can fail with valid arguments
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);
    }
    // Stop callbacks run outside the lock: they belong to handlers.
    for (auto& source : collect(fds, generations)) source.request_stop();
  }
}

}  // namespace http::internal
