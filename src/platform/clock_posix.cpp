/*
 * Folds CLOCK_MONOTONIC's seconds and nanoseconds into one count, widened to 64 bits before the
 * multiplication.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace fanfetch::platform {

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace fanfetch::platform
