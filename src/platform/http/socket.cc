/*
 * Gives blocking behaviour with time limits on top of non-blocking socket calls. SendAll and
 * SocketReader::readInto try the system call first and go to WaitFor, which polls, only when the
 * socket is not ready, then try again. An interrupted call is repeated in all three.
 */
#include "platform/http/socket.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <system_error>

#include "platform/http/limits.h"

namespace http::internal {

bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  // The end time is fixed once, so repeated signals cannot stretch the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the 64-bit count within the int that poll takes.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A hang-up still lets a read report the end of the stream, so only errors fail here.
    return (p.revents & (POLLNVAL | POLLERR)) == 0 || (p.revents & events) != 0;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each wait gets the full timeout, so it limits a stall and not the whole transfer. On
      // failure part of the data may already have been sent.
      if (!WaitFor(fd, POLLOUT, kWriteStallTimeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::chrono::milliseconds SocketReader::remaining() const {
  // A stall time takes precedence over the deadline until SetDeadline clears it.
  if (stall_.count() > 0) return stall_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
}

std::size_t SocketReader::readInto(void* data, std::size_t size, boost::beast::error_code& ec) {
  for (;;) {
    // A size of 0 would make recv return 0 and look like end of stream; read_some avoids this by
    // skipping empty buffers.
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
    // The time left can be negative once the deadline has passed, and that counts as a timeout.
    if (left.count() <= 0 || !WaitFor(fd_, POLLIN, left)) {
      ec = boost::beast::error::timeout;
      return 0;
    }
  }
}

}  // namespace http::internal
