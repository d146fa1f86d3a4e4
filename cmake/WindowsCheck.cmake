# What the windows_amd64 cross-build needs and this machine lacks, in
# _windows_missing ("" when it has everything): Debian's mingw-w64 compiler
# (the -posix variant) and the libraries of the sysroot SYSROOT. Looked up
# when a step runs, so that what was installed since the configure counts.
#
#   set(SYSROOT ...) include(WindowsCheck.cmake)
find_program(_windows_cxx x86_64-w64-mingw32-g++-posix)
set(_windows_missing)
if(NOT _windows_cxx)
  list(APPEND _windows_missing "no x86_64-w64-mingw32-g++-posix")
endif()
foreach(_lib libssl.a libcrypto.a libcares.a libnghttp2.a libprotobuf-lite.a)
  if(NOT EXISTS ${SYSROOT}/lib/${_lib})
    list(APPEND _windows_missing "no ${SYSROOT}/lib/${_lib}")
    break()
  endif()
endforeach()
if(_windows_missing)
  list(JOIN _windows_missing ", " _windows_missing)
  string(APPEND _windows_missing " (scripts/setup.sh --windows installs the mingw-w64 toolchain and wine and "
                                 "builds the sysroot; ZELVOR_WINDOWS_SYSROOT names another)")
endif()
