// limits: every bound the HTTP server puts on a client, in one place. They protect the process
// (memory, descriptors, handler threads held by silent peers) without changing any answer an
// honest client sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// Open connections at most; the descriptor limit lowers it (kReservedDescriptors stay free for
// the database, files and outside calls). Near the bound the idlest kept-alive connections are
// closed first; at the bound new clients wait in the listen backlog.
inline constexpr int kMaxConnections = 100000;
inline constexpr int kReservedDescriptors = 256;
// How far below the bound the closing of idle connections begins.
inline constexpr int kIdleEvictionMargin = 64;
// Handler threads at most; requests beyond wait for a free one. Threads are started on demand
// and end after kHandlerThreadLinger without work. About one handler per core runs at once;
// one that has run for kHandlerStall (blocked on a client, a service, the database) stops
// counting, so the requests behind it get threads of their own.
inline constexpr int kMaxHandlerThreads = 512;
inline constexpr std::chrono::seconds kHandlerThreadLinger{30};
inline constexpr std::chrono::milliseconds kHandlerStall{10};
// Request line and header fields together, one field included; beyond it the answer is 431.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;
// Request body after transfer decoding (URL-encoded and multipart included); beyond it, 413.
inline constexpr std::size_t kMaxBodyBytes = 32 << 20;
// Request-body bytes all connections together hold in memory at once (VARNETTO_BODY_MEMORY
// sets it); a body with no room left is refused with 503, whose Retry-After is the body rate
// window: within it every stalled body has either moved on or been cut off.
inline constexpr std::size_t kBodyBudgetBytes = 256 << 20;
// A request head waiting to be parsed takes this much without a charge to that budget (every
// ordinary head fits, so a full budget keeps no plain request out); beyond it, up to the head
// limit, it is charged too: a thousand connections each sending most of a 1 MB head would
// otherwise hold a gigabyte.
inline constexpr std::size_t kUnchargedInputBytes = 64 << 10;
// The body limit of a request that carries no valid session token: everything open to anyone
// (the login form and its API) takes a few hundred bytes, and the guard refuses everything
// else whatever the body, so an anonymous client is never let hold more.
inline constexpr std::size_t kAnonymousBodyBytes = 64 << 10;
// Anonymous bytes (the bodies of requests without a valid session token, and heads past their
// uncharged part) are charged only as they arrive, and hold at most this fraction of the body
// budget all together: logged-in uploads keep the rest, however many connections and addresses
// clients without a session crowd in with.
inline constexpr std::size_t kAnonymousShareDivisor = 8;
// Of that part, the anonymous bytes of one client address (an IPv4 address, an IPv6 /64) hold at
// most this fraction, and never less than one anonymous body: a single address cannot take the
// part from everyone else's logins.
inline constexpr std::size_t kAddressShareDivisor = 16;
// Parts of one multipart/form-data body that are looked at; the rest make the body malformed.
// Pairs of one query string or URL-encoded body ("a=1&b=2" has two). A text with more gives no
// values and does not parse: one 32 MB body of "a&a&..." would otherwise become sixteen million
// strings, half a gigabyte, in the request that reads it. Go's net/url stops at the same number.
inline constexpr std::size_t kMaxFormPairs = 10000;
inline constexpr std::size_t kMaxMultipartParts = 1000;
// Ranges of one Range header served as the parts of one answer. Every part carries a head of
// its own, so a few kilobytes of "0-0," could otherwise ask for an answer of megabytes; more
// ranges than this get the whole file, as ranges adding up to more than the file do.
inline constexpr std::size_t kMaxRanges = 200;
// From the first byte of a request to the end of its head, however the bytes trickle in.
inline constexpr std::chrono::seconds kHeadReadTimeout{10};
// A body must bring at least kBodyMinBytes in every kBodyRateWindow (or end within it), and
// end within kBodyReadTimeout of its head.
inline constexpr std::size_t kBodyMinBytes = 16 << 10;
inline constexpr std::chrono::seconds kBodyRateWindow{10};
inline constexpr std::chrono::seconds kBodyReadTimeout{300};
// A connection with no request under way for this long is closed (a new one counts as idle
// from its accept). An answer still being written (a stream) is never idle.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A write the client does not drain for this long counts as the client having gone.
inline constexpr std::chrono::seconds kWriteStallTimeout{60};
// Bytes of a next (pipelined) request read ahead while a handler still runs; past it the
// connection is left unread until the answer is out.
inline constexpr std::size_t kMaxReadAhead = 64 << 10;
// An answer is held back up to this size so that it can carry a Content-Length; a larger one
// without a declared length goes out chunked.
inline constexpr std::size_t kBufferBeforeCommit = 64 << 10;
// A complete text answer from this size on is gzipped for a client that accepts it.
inline constexpr std::size_t kCompressFrom = 1024;
// File stretches from this size on go from the file to the socket with sendfile(2); smaller
// ones are read and leave with the head in one write.
inline constexpr std::int64_t kSendFileFrom = 64 << 10;
// A static file up to this size may have its precompressed copies kept in memory and answered
// from there, and itself too when it is no larger than kSendFileFrom (a larger one leaves faster
// by sendfile(2)); FileServerOptions bounds the memory they take together.
inline constexpr std::size_t kKeptFileBytes = 256 << 10;
// After the head is out, body bytes are gathered up to this size before each socket write.
inline constexpr std::size_t kWriteBuffer = 16 << 10;

}  // namespace http
