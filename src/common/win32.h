#pragma once
// The Windows API (<windows.h>) without the macros of its headers that break
// standard C++ and this project's names: min and max, which would break
// std::min, std::max and numeric_limits<T>::max; the GDI's, whose ERROR
// would break the protocol's Diagnostic::ERROR; and, with the rarely used
// parts left out, winsock.h, which would clash with Winsock 2's headers
// (common/platform_net.h). Every Windows source includes it before any other
// Windows header. Nothing on Linux.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
