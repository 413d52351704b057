#pragma once
// Whether objects that own memory may be kept per thread (thread_local), as caches that save
// an allocation on a hot path. On Windows they are not: the MinGW runtime runs the destructors
// of a thread's thread-local objects when the thread ends and faults in them at times (a free
// of a stale pointer in winpthreads' _pthread_cleanup_dest, seen under wine), so there the
// caches are left out and the memory is allocated each time, as it was before them.

namespace fanfetch::platform {

#ifdef _WIN32
inline constexpr bool thread_caches = false;
#else
inline constexpr bool thread_caches = true;
#endif

}  // namespace fanfetch::platform
