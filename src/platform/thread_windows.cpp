#include <process.h>
#include <windows.h>

#include <cstdint>
#include <memory>

#include "platform/thread.hpp"

namespace fanfetch::platform {

namespace {

unsigned __stdcall trampoline(void* arg) {
  const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

std::error_code start_detached_thread(std::function<void()> fn, std::size_t stack_bytes) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  // _beginthreadex rather than CreateThread, so that the C runtime sets the thread up; the
  // size is a reservation of address space, of which Windows commits pages as they are used.
  const std::uintptr_t handle =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &trampoline, owned.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return {static_cast<int>(::GetLastError()), std::system_category()};
  owned.release();  // the thread owns it now
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

}  // namespace fanfetch::platform
