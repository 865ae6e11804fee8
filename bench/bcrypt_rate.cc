// The all-core bcrypt rate: one thread per core verifies a cost-10 hash for a few seconds; the
// total verifications per second is the ceiling of logins per second, which bench/run puts the
// measured login rate against.
//   bcrypt_rate [seconds]      prints "<verifications per second> <threads>"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/bcrypt/bcrypt.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const auto hash = bcrypt::Hash("bench-password");
  if (!hash) return 1;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        if (bcrypt::Verify("bench-password", *hash)) ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f %u\n", static_cast<double>(done.load()) / elapsed, threads);
  return 0;
}
