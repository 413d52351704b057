/*
 * Sets SIGPIPE to ignored process-wide, so a write to a closed pipe returns EPIPE.
 */
#include "platform/signals.hpp"

#include <csignal>

namespace fanfetch::platform {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace fanfetch::platform
