# The release step when windows_amd64 is among the platforms and the build
# does not cross-build it anyway (ZELVOR_CROSS_WINDOWS off): with the
# mingw-w64 toolchain and the sysroot, the plug-in and zelvor-export are
# cross-built in BINARY_DIR and packed beside the others; without them the
# release is the one it would be without windows_amd64, and says what is
# missing.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DSYSROOT=... -DBUILD_TYPE=... -DWERROR=...
#         "-DRELEASE=<release.sh and its arguments, joined by |>" -P ReleaseWindows.cmake
string(REPLACE "|" ";" _command "${RELEASE}")
include(${CMAKE_CURRENT_LIST_DIR}/WindowsCheck.cmake)
if(_windows_missing)
  message(STATUS "windows_amd64: not packed: ${_windows_missing}")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DBINARY_DIR=${BINARY_DIR}
                          -DSYSROOT=${SYSROOT} -DBUILD_TYPE=${BUILD_TYPE} -DWERROR=${WERROR}
                          -P ${CMAKE_CURRENT_LIST_DIR}/CrossWindows.cmake
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND _command "windows_amd64=${BINARY_DIR}/src/terraform-provider-zelvor.exe"
       --export "windows_amd64=${BINARY_DIR}/tools/zelvor-export/zelvor-export.exe")
endif()
execute_process(COMMAND ${_command} COMMAND_ERROR_IS_FATAL ANY)
