#pragma once
// Standard output for result lines: each line goes out with its line feed in one write,
// unbuffered; failures are ignored by design.

#include <string_view>

namespace fanfetch::platform {

void write_line(std::string_view line);

}  // namespace fanfetch::platform
