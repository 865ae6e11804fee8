// socket: the file-descriptor level of the server (unit-private). An owned descriptor, and
// blocking reads and writes over a non-blocking socket that give up after a time limit: the
// handler threads write answers with them; tests read with them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/sys/sys.h"

namespace http::internal {

using Clock = std::chrono::steady_clock;

using Fd = sys::Fd;

// Waits until `events` are ready on fd or `timeout` passes; false on timeout or error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout);

// Sends all of `data`; false when the peer is gone or has not drained anything for
// kWriteStallTimeout.
bool SendAll(int fd, std::string_view data);

// A Beast SyncReadStream over a connected socket whose reads fail with a timeout once a
// deadline has passed (head) or after a stall (body).
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline, stall_ = {}; }
  void SetStallTimeout(std::chrono::milliseconds stall) { stall_ = stall; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return readInto(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t readInto(void* data, std::size_t size, boost::beast::error_code& ec);
  std::chrono::milliseconds remaining() const;

  int fd_;
  Clock::time_point deadline_{};
  std::chrono::milliseconds stall_{};
};

}  // namespace http::internal
