/*
 * Counts the processors a process may run on from its affinity mask: mask 0xB gives 3.
 */
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/cores.hpp"

namespace fanfetch::platform {

std::size_t usable_cores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uintptr_t>(process)));
  }
  // hardware_concurrency() may return 0, which max turns into 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace fanfetch::platform
