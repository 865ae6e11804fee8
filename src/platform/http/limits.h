// limits: every bound the HTTP server puts on a client, in one place. They protect the process
// (memory, threads stuck on silent peers) without changing any answer an honest client sees.
#pragma once

#include <chrono>
#include <cstddef>

namespace http {

// Connections served at once, one thread each; further clients wait in the listen backlog.
inline constexpr int kMaxConnections = 1024;
// Request line and header fields together; beyond it the answer is 431.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;
// Request body after transfer decoding (URL-encoded and multipart included); beyond it, 413.
inline constexpr std::size_t kMaxBodyBytes = 32 << 20;
// Parts of one multipart/form-data body that are looked at; the rest make the body malformed.
inline constexpr std::size_t kMaxMultipartParts = 1000;
// From the first byte of a request to the end of its head.
inline constexpr std::chrono::seconds kHeadReadTimeout{30};
// A body read that makes no progress for this long ends the connection.
inline constexpr std::chrono::seconds kBodyStallTimeout{60};
// A kept-alive connection with no new request for this long is closed. An answer still being
// written (a stream) is never idle.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A write the client does not drain for this long counts as the client having gone.
inline constexpr std::chrono::seconds kWriteStallTimeout{120};
// An answer is held back up to this size so that it can carry a Content-Length; a larger one
// without a declared length goes out chunked.
inline constexpr std::size_t kBufferBeforeCommit = 64 << 10;
// After the head is out, body bytes are gathered up to this size before each socket write.
inline constexpr std::size_t kWriteBuffer = 16 << 10;

}  // namespace http
