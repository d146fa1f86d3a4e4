# The windows_amd64 plug-in and zelvor-export, cross-built with Debian's
# mingw-w64 toolchain against the sysroot of scripts/setup.sh --windows, in
# BINARY_DIR. Both are looked for when the step runs, not when the build
# was configured: a toolchain or sysroot made since is used without a new
# configure, and a build without them (CI's) is not held up by them.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DSYSROOT=... -DBUILD_TYPE=... -DWERROR=... -P CrossWindows.cmake
include(${CMAKE_CURRENT_LIST_DIR}/WindowsCheck.cmake)
if(_windows_missing)
  message(FATAL_ERROR "windows_amd64: ${_windows_missing}")
endif()
set(ENV{ZELVOR_WINDOWS_SYSROOT} ${SYSROOT})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR}
                        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/x86_64-w64-mingw32.cmake
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DZELVOR_PLUGIN_ONLY=ON -DZELVOR_WERROR=${WERROR}
                COMMAND_ERROR_IS_FATAL ANY)
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
if(_cores GREATER 8)
  set(_cores 8)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${_cores} COMMAND_ERROR_IS_FATAL ANY)
