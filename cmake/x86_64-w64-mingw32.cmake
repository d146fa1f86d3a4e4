# Cross-building for windows_amd64 with Debian's mingw-w64 toolchain
# (g++-mingw-w64-x86-64-posix) against the libraries of the build's own
# sysroot (scripts/setup.sh --windows builds it): ZELVOR_WINDOWS_SYSROOT in
# the environment, or build-windows-sysroot in the source tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The -posix variant: the default (win32 threads) has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(DEFINED ENV{ZELVOR_WINDOWS_SYSROOT})
  set(ZELVOR_WINDOWS_SYSROOT $ENV{ZELVOR_WINDOWS_SYSROOT})
else()
  get_filename_component(ZELVOR_WINDOWS_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-windows-sysroot ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZELVOR_WINDOWS_SYSROOT})
# protoc runs on the build machine; libraries and headers are the
# sysroot's alone, never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ZELVOR_WINDOWS_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Boost is its headers alone (linked into the sysroot): no CMake package.
set(Boost_NO_BOOST_CMAKE ON)
# A Windows user has no mingw runtime: libgcc, libstdc++ and winpthread go
# into the executable.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -static")
# The sysroot's nghttp2 is a static archive, and its pkg-config file does
# not say so (c-ares's says CARES_STATICLIB): without this its headers
# declare every function imported from a DLL.
string(APPEND CMAKE_C_FLAGS_INIT " -DNGHTTP2_STATICLIB")
string(APPEND CMAKE_CXX_FLAGS_INIT " -DNGHTTP2_STATICLIB")
