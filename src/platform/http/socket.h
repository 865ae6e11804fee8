// socket: the file-descriptor level of the server (unit-private). An owned socket, reads and
// writes that give up after a time limit, and the watcher that notices a client going away
// while its handler runs.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// One thread that polls the sockets whose handlers are running and requests stop on a
// request's stop source once its client hangs up.
class DisconnectWatcher {
 public:
  DisconnectWatcher();
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  void Watch(int fd, std::stop_source source);
  // After it returns, the watcher no longer touches fd.
  void Unwatch(int fd);

 private:
  struct Entry {
    std::stop_source source;
    std::uint64_t generation = 0;
    bool dataPending = false;  // the client sent more (pipelined); only a hang-up counts now
  };
  void loop();
  void wake();
  // Looks at the results of one poll; returns the sources whose clients went away.
  std::vector<std::stop_source> collect(const std::vector<pollfd>& fds,
                                        const std::vector<std::uint64_t>& generations);

  std::mutex mu_;  // guards watched_, nextGeneration_, quit_; never held while polling
  std::map<int, Entry> watched_;
  std::uint64_t nextGeneration_ = 1;
  bool quit_ = false;
  Fd wakeFd_;
  std::thread thread_;
};

}  // namespace http::internal
