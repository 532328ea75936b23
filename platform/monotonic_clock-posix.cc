// Time that only goes forward (monotonic_clock-posix.h).
#include "platform/monotonic_clock-posix.h"

#include <time.h>

namespace Platform {

int64_t MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t MillisecondsSince(int64_t then) {
  return MonotonicMilliseconds() - then;
}

}  // namespace Platform
