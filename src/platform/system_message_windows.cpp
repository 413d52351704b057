#include <windows.h>

#include "platform/system_message.hpp"
#include "platform/utf16.hpp"

namespace fanfetch::platform {

std::string system_message_in(int code, unsigned short language) {
  // The wide call: the ANSI one gives the text in the ANSI code page (an "ü" as the byte
  // 0xFC under code page 1252), which is not UTF-8 once the text leaves English.
  wchar_t buf[512];
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), language, buf,
                                   sizeof buf / sizeof buf[0], nullptr);
  std::u16string wide(buf, buf + n);
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r')) wide.pop_back();
  return utf16_to_utf8(wide);
}

std::string system_message(int code) {
  // English whatever the user's language, as on every other platform; a system without the
  // English table gives the user's language.
  std::string text = system_message_in(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = system_message_in(code, 0);
  if (text.empty()) return "error " + std::to_string(code);
  return text;
}

}  // namespace fanfetch::platform
