// result: errors as values. A function that can fail returns Result<T>; on failure it holds an
// Error with a code (to choose an answer) and a message (the text callers and logs show).
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// Unavailable: the resource cannot be used until the process is restarted (its database file
// was removed or replaced under it); answered 503.
enum class ErrorCode {
  NotFound,
  Invalid,
  Unauthorized,
  Conflict,
  Upstream,
  Cancelled,
  Unavailable,
  Internal
};

struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
};

inline Error Fail(ErrorCode code, std::string message) { return {code, std::move(message)}; }

// What Result<T>'s implicit constructor takes: what makes a T, other than a Result or an Error.
template <class U, class T, class R>
concept AValueOf = std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, R> &&
                   !std::same_as<std::remove_cvref_t<U>, Error>;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT: implicit on purpose
  // Implicit so that `return value;` works. The constraint keeps it from standing in for the
  // copy and move constructors or for an Error, which clang-tidy 14 does not read.
  template <class U = T>
  requires AValueOf<U, T, Result>
  // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  explicit operator bool() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT: implicit on purpose

  explicit operator bool() const { return !e_.has_value(); }
  void value() const {}
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

// Gives the value, or returns the error from the enclosing function.
#define TRY(expr)                                          \
  __extension__({                                          \
    auto tryResult_ = (expr);                              \
    if (!tryResult_) return std::move(tryResult_).error(); \
    std::move(tryResult_).value();                         \
  })
