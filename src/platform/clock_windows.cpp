#include "platform/clock.hpp"

#include <windows.h>

namespace fanfetch::platform {
namespace {

// The interrupt-time counter counts in 100 ns steps and, unlike the tick count, has no
// coarse granularity. QueryInterruptTimePrecise exists from Windows 10 on and is looked up at
// run time (linking mincore would tie the program to it); where it is missing, as in wine 8,
// the performance counter serves.
using query_interrupt_time = void(WINAPI*)(PULONGLONG);

query_interrupt_time find_interrupt_time() {
  HMODULE kernel = ::GetModuleHandleW(L"kernelbase.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<query_interrupt_time>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "QueryInterruptTimePrecise")));
}

std::int64_t performance_counter_ns() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  // Whole seconds and the rest apart, so that the product does not overflow.
  const std::int64_t ticks = now.QuadPart;
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

}  // namespace

std::int64_t monotonic_ns() {
  static const query_interrupt_time interrupt_time = find_interrupt_time();
  if (interrupt_time != nullptr) {
    ULONGLONG t = 0;
    interrupt_time(&t);
    return static_cast<std::int64_t>(t) * 100;
  }
  return performance_counter_ns();
}

}  // namespace fanfetch::platform
