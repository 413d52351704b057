/*
 * Reads both limits and sets soft to hard, a change that needs no privilege on POSIX.
 */
#include "platform/limits.hpp"

#include <sys/resource.h>

namespace fanfetch::platform {

void raise_open_files_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace fanfetch::platform
