// cpu_seconds: the processor time (user and system) this process has used so far, so that a
// benchmark can give microseconds of work per request or line whatever the machine's load.
#pragma once

#include <sys/resource.h>

namespace bench {

inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace bench
