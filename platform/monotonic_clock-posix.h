// Time that only goes forward, in milliseconds, on POSIX systems: for
// deadlines and graces, which a change of the wall clock must not move.
#pragma once

#include <cstdint>

namespace Platform {

// Milliseconds since a fixed point in the past.
int64_t MonotonicMilliseconds();

// Milliseconds since `then`, a value of MonotonicMilliseconds.
int64_t MillisecondsSince(int64_t then);

}  // namespace Platform
