#pragma once

#include <cstddef>

namespace fanfetch::platform {

/// The processors this process may run on: those of its affinity mask (what `taskset` or a
/// container's cpuset leaves it), at least 1.
std::size_t usable_cores();

}  // namespace fanfetch::platform
