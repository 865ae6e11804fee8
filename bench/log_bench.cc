// The logger under contention: the guard's line ("Utilisateur authentifié : <name>") written by
// many threads at once, as under a load of requests, against the same lines from one thread.
// Prints lines/s for each thread count and the ratio to one thread. Run with stdout sent where
// the server's goes (a file or /dev/null):  build/release/bench/log_bench > /tmp/x.log
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cpu_seconds.h"
#include "platform/log/log.h"

namespace {

struct Figures {
  double linesPerSecond;
  double cpuMicrosPerLine;  // processor time (user + system, all threads) per line
};

Figures measure(int threads, int linesEach) {
  const std::string name = "bench";
  const double cpuBefore = bench::CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < linesEach; ++i) {
        logging::Out("Utilisateur authentifié : ", logging::OneLine(name));
      }
    });
  }
  for (auto& w : workers) w.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double lines = threads * static_cast<double>(linesEach);
  return {lines / took.count(), (bench::CpuSeconds() - cpuBefore) * 1e6 / lines};
}

}  // namespace

int main() {
  constexpr int kLines = 200000;
  const Figures one = measure(1, kLines);
  std::fprintf(stderr, "threads  lines/s     ratio to 1 thread  cpu us/line  ratio to 1 thread\n");
  std::fprintf(stderr, "%7d  %10.0f  %17.2f  %11.2f  %17.2f\n", 1, one.linesPerSecond, 1.0,
               one.cpuMicrosPerLine, 1.0);
  for (int threads : {4, 16, 64}) {
    const Figures many = measure(threads, kLines / threads * 4);
    std::fprintf(stderr, "%7d  %10.0f  %17.2f  %11.2f  %17.2f\n", threads, many.linesPerSecond,
                 many.linesPerSecond / one.linesPerSecond, many.cpuMicrosPerLine,
                 many.cpuMicrosPerLine / one.cpuMicrosPerLine);
  }
}
