#pragma once
// The mutex of an HTTP/2 connection: it spins a little before it sleeps.
//
// The tasks of a connection hold its mutex for a microsecond or two at a time, the reader for
// one read's worth of frames. A task that finds it held would mostly have it a moment later,
// but std::mutex puts it to sleep in the kernel at once, and the holder then pays a system
// call to wake it: in h2-10k on three threads those sleeps and wake-ups were a fifth of the
// client's CPU (bench/README.md, "Where an HTTP/2 stream's CPU goes"). Spinning is bounded, so
// a holder that keeps the mutex longer (the reader, a preempted thread) still costs its
// waiters a sleep, not a busy core.

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace fanfetch::h2 {

class spinning_mutex {
 public:
  void lock() {
    for (int i = 0; i < spins; ++i) {
      if (mu_.try_lock()) return;
      pause();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  // About a microsecond or two of pauses: what a task's turn under the mutex takes.
  static constexpr int spins = 100;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  std::mutex mu_;
};

}  // namespace fanfetch::h2
