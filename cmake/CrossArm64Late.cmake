# The linux_arm64 step of `--target release` in a build that was configured
# before the cross toolchain was installed (as after ./scripts/demo.sh, and
# then scripts/setup.sh --release): the configure's "not found" is not
# trusted, the toolchain is looked for again now, and when it is there the
# plug-in and the exporter are cross-built where a build configured with it
# would build them.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DBUILD_TYPE=... -DWERROR=... -DWHY=... -P CrossArm64Late.cmake
find_program(_cxx aarch64-linux-gnu-g++)
if(NOT _cxx)
  message(FATAL_ERROR "${WHY}")
endif()
message(STATUS "linux_arm64: ${_cxx} was not there when this build was configured; cross-building with it "
               "in ${BINARY_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR}
                        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DZELVOR_PLUGIN_ONLY=ON -DZELVOR_WERROR=${WERROR}
                COMMAND_ERROR_IS_FATAL ANY)
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${_cores} COMMAND_ERROR_IS_FATAL ANY)
