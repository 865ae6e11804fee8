// bcrypt: password hashes in the bcrypt format ("$2a$10$" + 22 salt + 31 hash characters).
// Hash makes a new hash with a fresh random salt; Verify checks a password against a stored
// hash, reading cost and salt from it. Both work on bytes. A password longer than 72 bytes is
// refused rather than silently cut (the algorithm reads only 72), and a password holding a NUL
// byte is refused too, because the C interface underneath would stop reading at it.
// Threads: no shared state; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace bcrypt {

inline constexpr int kDefaultCost = 10;
inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// "$2a$<cost>$...". A cost below kMinCost means kDefaultCost; above kMaxCost is an error.
Result<std::string> Hash(std::string_view password, int cost = kDefaultCost);

// True when `hash` is a bcrypt string ($2a$, $2b$ or $2y$) made from `password`. The final
// comparison takes the same time wherever the first difference lies.
bool Verify(std::string_view password, std::string_view hash);

}  // namespace bcrypt
