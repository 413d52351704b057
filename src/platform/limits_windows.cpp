#include "platform/limits.hpp"

namespace fanfetch::platform {

// Windows sockets are handles, not C runtime descriptors: there is no per-process limit of
// open files to raise.
void raise_open_files_limit() {}

}  // namespace fanfetch::platform
