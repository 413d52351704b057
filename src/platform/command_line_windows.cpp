#include <windows.h>

#include "platform/command_line.hpp"
#include "platform/utf16.hpp"

namespace fanfetch::platform {

std::vector<std::string_view> url_arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page, which cannot hold every URL: the command
  // line is taken in UTF-16 and split by our own rules (CommandLineToArgvW is not the same
  // everywhere it runs).
  const wchar_t* line = ::GetCommandLineW();
  std::u16string wide;
  if (line != nullptr) {
    for (const wchar_t* p = line; *p != 0; ++p) wide += static_cast<char16_t>(*p);
  }
  // Kept until the process ends, as the C runtime's argv is: the views point into it.
  static const std::vector<std::string> args = split_command_line(utf16_to_utf8(wide));
  // No program name (a line of blanks) leaves no URLs, as argc == 0 does on Linux.
  if (args.empty()) return {};
  return {args.begin() + 1, args.end()};
}

}  // namespace fanfetch::platform
