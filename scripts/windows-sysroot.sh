#!/usr/bin/env bash
# Cross-builds, for windows_amd64 with Debian's mingw-w64 toolchain, the
# libraries the plug-in and zelvor-export link (OpenSSL, c-ares, nghttp2,
# protobuf), as static archives in a sysroot of the build's own. Debian has
# no mingw builds of them, so they are built from Debian's own sources, of
# the very versions the Linux build links (those of the installed -dev
# packages): both platforms then carry the same code and the same security
# fixes. The sources come through an apt configuration of this script's own
# (no change to the machine's apt); apt checks every file against the signed
# index of the archive. The header-only libraries (Boost, nlohmann-json,
# msgpack-cxx, RapidJSON) are the host's, linked into the sysroot's include
# directory one by one, never the host's whole /usr/include, whose C library
# headers are not mingw's.
#
#   scripts/windows-sysroot.sh [SYSROOT]   default: build-windows-sysroot in the tree
#
# Called by scripts/setup.sh --windows. Idempotent: a library already in
# the sysroot at its version is not built again. Its work directory (apt's
# indexes, sources, build trees) is removed once the libraries are in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
SYSROOT=$(realpath -m "${1:-${ZELVOR_WINDOWS_SYSROOT:-$root/build-windows-sysroot}}")
TOOLCHAIN=$root/cmake/x86_64-w64-mingw32.cmake
WORK=$SYSROOT/work
JOBS=${JOBS:-4}
export ZELVOR_WINDOWS_SYSROOT=$SYSROOT

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix dpkg-source cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-sysroot: no $tool (scripts/setup.sh --windows installs it)" >&2
    exit 1
  fi
done

# The Debian source package and version behind an installed -dev package.
source_of() {
  dpkg-query -W -f='${source:Package}=${source:Version}' "$1:amd64" 2>/dev/null ||
    dpkg-query -W -f='${source:Package}=${source:Version}' "$1"
}
declare -A SOURCES=(
  [openssl]=$(source_of libssl-dev)
  [c-ares]=$(source_of libc-ares-dev)
  [nghttp2]=$(source_of libnghttp2-dev)
  [protobuf]=$(source_of libprotobuf-dev)
)

# A change of how a library is built is a new stamp for it: a sysroot of
# the earlier recipe builds it again.
declare -A RECIPES=(
  [openssl]=+windows-dirs
  [c-ares]=+prefix-map
  [nghttp2]=+gettickcount64+prefix-map
  [protobuf]=+prefix-map
)
mkdir -p "$SYSROOT/include" "$SYSROOT/lib" "$SYSROOT/stamps"
stamp() { echo "${SOURCES[$1]}${RECIPES[$1]:-}"; }
built() { [ "$(cat "$SYSROOT/stamps/$1" 2>/dev/null)" = "$(stamp "$1")" ]; }

need=()
for lib in openssl c-ares nghttp2 protobuf; do
  built "$lib" || need+=("$lib")
done

if ((${#need[@]})); then
  mkdir -p "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$WORK/src"
  cat >"$WORK/apt/sources.list" <<EOF
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
  apt_opts=(-o "Dir::Etc::SourceList=$WORK/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
            -o "Dir::State::Lists=$WORK/apt/lists" -o "Dir::Cache=$WORK/apt/cache"
            -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
  echo "windows-sysroot: fetching the sources of ${need[*]}"
  apt-get "${apt_opts[@]}" -qq update
  for lib in "${need[@]}"; do
    (cd "$WORK/src" && apt-get "${apt_opts[@]}" -qq source --download-only "${SOURCES[$lib]}")
  done
fi

# The unpacked source tree of a library (Debian's patches applied).
unpack() {
  local name=${SOURCES[$1]%%=*} version=${SOURCES[$1]#*=}
  local dsc=$WORK/src/${name}_${version#*:}.dsc dir=$WORK/src/$1
  rm -rf "$dir"
  dpkg-source -x "$dsc" "$dir" >"$WORK/$1.unpack.log" 2>&1 ||
    { cat "$WORK/$1.unpack.log" >&2; exit 1; }
  echo "$dir"
}

# The source paths the libraries' assertions and log lines carry
# (__FILE__) are made relative to the work directory: the binaries then do
# not say, nor depend on, where the sysroot was built.
prefix_map="-ffile-prefix-map=$WORK/src/="

# A CMake-built library: configure with the toolchain and C flags of its
# own (second argument), build, install.
cmake_lib() {
  local lib=$1 cflags=$2 src
  shift 2
  src=$(unpack "$lib")
  echo "windows-sysroot: building $lib (${SOURCES[$lib]#*=})"
  {
    CFLAGS="$prefix_map $cflags" CXXFLAGS="$prefix_map" cmake -S "$src" -B "$WORK/build-$lib" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$SYSROOT" -DCMAKE_INSTALL_LIBDIR=lib "$@" &&
      cmake --build "$WORK/build-$lib" --parallel "$JOBS" &&
      cmake --install "$WORK/build-$lib"
  } >"$WORK/$lib.log" 2>&1 || { tail -40 "$WORK/$lib.log" >&2; exit 1; }
  stamp "$lib" >"$SYSROOT/stamps/$lib"
}

# The directories OpenSSL's library would look in for its configuration,
# certificates, engines and providers are compiled in. From --prefix they
# would be this sysroot's path, which Windows reads on the current drive
# (C:\work\...), where any user may create a directory and put an
# openssl.cnf that loads code; and the binaries' bytes would depend on where
# the sysroot is. Windows' own OpenSSL places instead, which only
# administrators can write: the same in every build.
openssl_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
              "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
              "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
if ! built openssl; then
  src=$(unpack openssl)
  echo "windows-sysroot: building openssl (${SOURCES[openssl]#*=})"
  {
    cd "$src" &&
      ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
        --prefix="$SYSROOT" --libdir=lib &&
      make -j"$JOBS" build_libs "${openssl_dirs[@]}" && make install_dev "${openssl_dirs[@]}"
  } >"$WORK/openssl.log" 2>&1 || { tail -40 "$WORK/openssl.log" >&2; exit 1; }
  cd "$root"
  stamp openssl >"$SYSROOT/stamps/openssl"
fi
# Debian's fix of c-ares' address parser uses the BSD name INADDRSZ, which
# only the Unix headers define; it is the size of an IPv4 address.
built c-ares || cmake_lib c-ares -DINADDRSZ=4 -DCARES_STATIC=ON -DCARES_SHARED=OFF \
  -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
# mingw-w64 has both clock_gettime (winpthreads) and GetTickCount64; with
# both, nghttp2 1.52's clock calls a fallback it then leaves out, and the
# archive does not link. Windows' own monotonic clock is the one to use.
built nghttp2 || cmake_lib nghttp2 "" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DHAVE_CLOCK_GETTIME=OFF
# protoc is the host's: only the runtime is built.
built protobuf || cmake_lib protobuf "" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF

for h in boost nlohmann msgpack msgpack.hpp rapidjson; do
  if [ ! -e "/usr/include/$h" ]; then
    echo "windows-sysroot: no /usr/include/$h (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  ln -sfn "/usr/include/$h" "$SYSROOT/include/$h"
done
# nlohmann-json's CMake package, copied rather than linked: it computes its
# include directory from where its file is, which must be the sysroot.
# (msgpack-cxx's is not needed: the build sets its one definition itself.)
mkdir -p "$SYSROOT/share/cmake"
rm -rf "$SYSROOT/share/cmake/nlohmann_json"
cp -r /usr/share/cmake/nlohmann_json "$SYSROOT/share/cmake/"

rm -rf "$WORK"
echo "windows-sysroot: $SYSROOT ($(du -sh "$SYSROOT" | cut -f1)): ${SOURCES[*]}"
