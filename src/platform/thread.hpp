#pragma once
// Threads with a stack of a chosen size. The standard thread takes the process's default
// (8 MiB of address space per thread on Linux, the size of RLIMIT_STACK), which is far more
// than a thread that only waits in one system call needs when thousands of them may exist.

#include <cstddef>
#include <functional>
#include <system_error>

namespace fanfetch::platform {

/// Runs `fn` on a new detached thread whose stack reserves `stack_bytes` (raised to the
/// system's least where that is more). Returns the system's error when no thread could be
/// made (EAGAIN on Linux when a limit on threads or memory is reached); `fn` is then dropped
/// without being run.
std::error_code start_detached_thread(std::function<void()> fn, std::size_t stack_bytes);

}  // namespace fanfetch::platform
