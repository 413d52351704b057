#include "platform/signals.hpp"

namespace fanfetch::platform {

// A write to a closed pipe fails with ERROR_NO_DATA and raises nothing; socket writes fail
// with their error code.
void ignore_broken_pipe() {}

}  // namespace fanfetch::platform
