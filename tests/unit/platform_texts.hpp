#pragma once
// The system's own words inside dial, read and write texts, as each platform words them: the
// failed call's name and the system's message for the error. Everything else in those texts
// is the program's own and is compared whole on every platform.

#include <cctype>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fanfetch::test {

#ifdef _WIN32
// Whether these tests run under wine. Its FormatMessage has its own, shorter messages for
// socket errors ("Connection refused." where Windows says "No connection could be made
// because the target machine actively refused it."), so under wine the system's part of a
// text is wine's; the call's name and the rest are the same. Wine's ntdll exports
// wine_get_version; Windows' does not.
inline bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

/// The system's message: Windows' English text, or wine's under wine.
inline std::string system_words(const char* windows, const char* wine) {
  return under_wine() ? wine : windows;
}

inline std::string refused_cause() {
  return "connectex: " +
         system_words("No connection could be made because the target machine actively refused it.",
                      "Connection refused.");
}
inline std::string reset_message() {
  return system_words("An existing connection was forcibly closed by the remote host.",
                      "Connection reset by peer.");
}
inline std::string reset_cause() { return "wsarecv: " + reset_message(); }
inline std::string write_reset_cause() { return "wsasend: " + reset_message(); }
#else
inline bool under_wine() { return false; }
inline std::string refused_cause() { return "connect: Connection refused"; }
inline std::string reset_cause() { return "read: Connection reset by peer"; }
inline std::string write_reset_cause() { return "write: Connection reset by peer"; }
#endif

/// Why a reset cannot be shown under wine.
inline constexpr const char* wine_takes_resets =
    "wine's server, waiting on the socket for the program, takes a reset as the socket's "
    "pending error, and the program's read then sees a plain end of the connection";

/// Whether `text` reads "OP tcp 127.0.0.1:PORT->127.0.0.1:PORT: CAUSE", whatever the ports: a
/// read or write that failed on a loopback connection. (A plain check rather than std::regex,
/// whose code GCC 12 warns about in the sanitizer builds.)
inline bool is_loopback_failure(std::string_view text, std::string_view op,
                                std::string_view cause) {
  const auto take = [&](std::string_view part) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
    return true;
  };
  const auto port = [&] {
    std::size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n])) != 0) ++n;
    text.remove_prefix(n);
    return n > 0;
  };
  return take(op) && take(" tcp 127.0.0.1:") && port() && take("->127.0.0.1:") && port() &&
         take(": ") && text == cause;
}

}  // namespace fanfetch::test
