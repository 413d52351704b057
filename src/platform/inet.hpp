// inet_pton and the address structures it fills, from wherever the system declares them:
// <arpa/inet.h> on POSIX, <ws2tcpip.h> on Windows. For the parts that read address literals
// without a socket (NO_PROXY matching, the SOCKS5 request).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
