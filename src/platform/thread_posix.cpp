#include <pthread.h>
#include <unistd.h>

#include <memory>

#include "platform/thread.hpp"

namespace fanfetch::platform {

namespace {

void* trampoline(void* arg) {
  const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// The attributes of one creation, released whatever becomes of it.
struct attributes {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  ~attributes() {
    if (rc == 0) ::pthread_attr_destroy(&attr);
  }
};

}  // namespace

std::error_code start_detached_thread(std::function<void()> fn, std::size_t stack_bytes) {
  attributes a;
  if (a.rc != 0) return {a.rc, std::system_category()};
  // glibc takes the static TLS and its thread record out of this size, and refuses a size
  // below its least (EINVAL) rather than raising it.
  const long least = ::sysconf(_SC_THREAD_STACK_MIN);
  if (least > 0 && stack_bytes < static_cast<std::size_t>(least)) {
    stack_bytes = static_cast<std::size_t>(least);
  }
  int rc = ::pthread_attr_setstacksize(&a.attr, stack_bytes);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&a.attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) return {rc, std::system_category()};
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  rc = ::pthread_create(&id, &a.attr, &trampoline, owned.get());
  if (rc != 0) return {rc, std::system_category()};
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace fanfetch::platform
