#pragma once
// The monotonic clock, in nanoseconds, so that durations ignore changes of the wall clock.

#include <cstdint>

namespace fanfetch::platform {

std::int64_t monotonic_ns();

}  // namespace fanfetch::platform
