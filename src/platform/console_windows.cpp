#include <windows.h>

#include <string>

#include "platform/console.hpp"
#include "platform/utf16.hpp"

namespace fanfetch::platform {

void write_line(std::string_view line) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    // A console shows UTF-16 whatever its code page; invalid UTF-8 shows as U+FFFD.
    std::u16string wide = utf8_to_utf16(line);
    wide += u'\n';  // a line feed only, never CR LF
    DWORD done = 0;
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
    return;
  }
  // A pipe or a file: the bytes unchanged, in one write.
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes += line;
  bytes += '\n';
  DWORD done = 0;
  ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

}  // namespace fanfetch::platform
