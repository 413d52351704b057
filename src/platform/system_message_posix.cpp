/*
 * Copies strerror's text into a string at once, since a later call may overwrite it.
 */
#include "platform/system_message.hpp"

#include <cstring>

namespace fanfetch::platform {

std::string system_message(int code) { return std::strerror(code); }

}  // namespace fanfetch::platform
