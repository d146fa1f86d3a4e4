# Sourced by the tests of the windows_amd64 steps: in $tmp, a mingw-w64
# compiler that compiles nothing (bin/), a sysroot of empty archives
# (sysroot/) and an empty directory for a PATH without the compiler
# (empty/).
mkdir -p "$tmp/bin" "$tmp/sysroot/lib" "$tmp/empty"
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix; do
  printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
for lib in libssl.a libcrypto.a libcares.a libnghttp2.a libprotobuf-lite.a; do
  : >"$tmp/sysroot/lib/$lib"
done
