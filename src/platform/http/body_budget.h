// body_budget: a bound on the request-body bytes that all the connections of one server hold in
// memory together (unit-private). Without it every connection may hold a body up to the body
// limit, and a few dozen slow uploads hold gigabytes.
//
// A body is charged before its bytes are kept: its whole declared length at once, a chunked
// body as its buffer grows; so is a large head waiting to be parsed, past its uncharged part. What cannot be charged is refused (the reader answers 503), so the
// bytes held never pass the budget. A Charge gives its bytes back when it goes: it travels with
// its request to the handler and ends with it, or with the connection that was still reading.
// Threads: charges are taken on the event loops and given back on handler threads; the count
// is one atomic, never locked. The budget must outlive every Charge taken from it.
#pragma once

#include <atomic>
#include <cstddef>

namespace http::internal {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : bytes_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t Bytes() const { return bytes_; }
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }

  // Bytes held against a budget; none against no budget at all (then every growth succeeds).
  class Charge {
   public:
    Charge() = default;
    explicit Charge(BodyBudget* budget) : budget_(budget) {}
    ~Charge() { Release(); }
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Holds `bytes` in all (never less than now); false, holding what it held, when the budget
    // has no room for the difference.
    bool GrowTo(std::size_t bytes);
    void Release();
    std::size_t Bytes() const { return bytes_; }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

 private:
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t bytes_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace http::internal
