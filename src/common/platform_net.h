#pragma once
// The socket address names (inet_pton, AF_INET, AF_INET6, in6_addr): the
// POSIX headers on Linux, Winsock's on Windows, where the functions are in
// ws2_32. Winsock's headers bring <windows.h>: without its min and max
// macros, which would break std::min and std::max.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
