#include "platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace fanfetch::platform {

void write_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  // One write normally carries the whole line; keep going only if the system took part of it.
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace fanfetch::platform
