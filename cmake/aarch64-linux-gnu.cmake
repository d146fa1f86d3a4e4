# Cross-building the plug-in for linux_arm64 with Debian's aarch64 toolchain
# (g++-aarch64-linux-gnu) against the arm64 builds of the libraries
# installed beside the amd64 ones (multiarch; scripts/setup.sh --release).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# protoc and its gRPC plug-in run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# The cross compiler looks for ld.lld only among its own programs.
if(EXISTS /usr/bin/ld.lld)
  set(_lld_dir ${CMAKE_BINARY_DIR}/aarch64-lld)
  file(MAKE_DIRECTORY ${_lld_dir})
  file(CREATE_LINK /usr/bin/ld.lld ${_lld_dir}/ld.lld SYMBOLIC)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -B${_lld_dir}/")
endif()
