# What becomes of the plug-in and zelvor-export once built: their
# installation, the release archives for every platform (the arm64 one
# cross-built), and the tests of both. Included after the targets are
# defined; not in a plug-in-only build, which is itself one of the
# cross-builds.
#
# Local installation where Terraform finds the plug-in without a registry:
#   0.13+: <dir>/<host>/<namespace>/zelvor/<version>/<os>_<arch>/terraform-provider-zelvor_v<version>
#   0.12:  <dir>/<os>_<arch>/terraform-provider-zelvor_v<version>
set(ZELVOR_PLUGIN_DIR "$ENV{HOME}/.terraform.d/plugins" CACHE PATH "Terraform plugin directory to install into")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(_tf_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(_tf_arch arm64)
else()
  set(_tf_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}_${_tf_arch}" ZELVOR_TF_PLATFORM)
set(_bin_name "terraform-provider-zelvor_v${PROJECT_VERSION}")
install(PROGRAMS $<TARGET_FILE:terraform-provider-zelvor>
        DESTINATION "${ZELVOR_PLUGIN_DIR}/${ZELVOR_PROVIDER_HOST}/${ZELVOR_PROVIDER_NAMESPACE}/zelvor/${PROJECT_VERSION}/${ZELVOR_TF_PLATFORM}"
        RENAME "${_bin_name}")
install(PROGRAMS $<TARGET_FILE:terraform-provider-zelvor>
        DESTINATION "${ZELVOR_PLUGIN_DIR}/${ZELVOR_TF_PLATFORM}"
        RENAME "${_bin_name}")
# The installed copies carry no debug information (the build tree's binary
# keeps it): Terraform copies the plug-in into every working directory.
if(CMAKE_STRIP)
  foreach(_installed
          "${ZELVOR_PLUGIN_DIR}/${ZELVOR_PROVIDER_HOST}/${ZELVOR_PROVIDER_NAMESPACE}/zelvor/${PROJECT_VERSION}/${ZELVOR_TF_PLATFORM}/${_bin_name}"
          "${ZELVOR_PLUGIN_DIR}/${ZELVOR_TF_PLATFORM}/${_bin_name}")
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}${_installed}\" RESULT_VARIABLE _rc)
                  if(_rc)
                    message(FATAL_ERROR \"strip of \$ENV{DESTDIR}${_installed} failed\")
                  endif()")
  endforeach()
endif()

# `cmake --build build --target release`: the registry's archives for every
# platform of ZELVOR_RELEASE_PLATFORMS, zelvor-export's archive beside each,
# their checksums (signed when ZELVOR_SIGNING_KEY names a key of GNUPGHOME)
# and manifest, and a packed filesystem mirror, in build/release. This
# machine's platform is the build's own plug-in and exporter; linux_arm64 on
# an amd64 machine is cross-built in build/linux_arm64 (scripts/setup.sh
# --release installs what that needs); windows_amd64 is cross-built in
# build/windows_amd64 when the mingw-w64 toolchain and its sysroot are there
# (scripts/setup.sh --windows), and left out, saying what is missing, when
# they are not.
set(ZELVOR_RELEASE_DIR "${CMAKE_BINARY_DIR}/release")
set(ZELVOR_RELEASE_PLATFORMS "linux_amd64;linux_arm64;windows_amd64" CACHE STRING "Platforms the release target packs")
# The cross-build is part of every build only when asked: it builds the
# plug-in's libraries a second time, and the tests run its binary.
option(ZELVOR_CROSS_ARM64 "Cross-build the linux_arm64 plug-in in every build (for its tests)" OFF)
if(ZELVOR_CROSS_ARM64)
  set(_cross_on_demand OFF)
else()
  set(_cross_on_demand ON)
endif()
set(_release_bins)
set(_release_deps terraform-provider-zelvor zelvor-export)
set(_release_windows OFF)
include(ExternalProject)
foreach(_platform ${ZELVOR_RELEASE_PLATFORMS})
  if(_platform STREQUAL ZELVOR_TF_PLATFORM)
    list(APPEND _release_bins "${_platform}=$<TARGET_FILE:terraform-provider-zelvor>" --export
         "${_platform}=$<TARGET_FILE:zelvor-export>")
  elseif(_platform STREQUAL "linux_arm64")
    find_program(ZELVOR_AARCH64_CXX aarch64-linux-gnu-g++)
    if(NOT ZELVOR_AARCH64_CXX)
      set(_why "linux_arm64: no aarch64-linux-gnu-g++ (scripts/setup.sh --release installs the cross toolchain; -DZELVOR_RELEASE_PLATFORMS=${ZELVOR_TF_PLATFORM} packs this platform alone)")
      if(ZELVOR_CROSS_ARM64)
        message(FATAL_ERROR "ZELVOR_CROSS_ARM64: ${_why}")
      endif()
      # Looked for again when the release is built: a toolchain installed
      # after this configure is found then, without a new configure.
      add_custom_target(plugin_linux_arm64
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}/linux_arm64
                -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DWERROR=${ZELVOR_WERROR} "-DWHY=${_why}" -P ${PROJECT_SOURCE_DIR}/cmake/CrossArm64Late.cmake
        VERBATIM)
    else()
      ExternalProject_Add(plugin_linux_arm64
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${CMAKE_BINARY_DIR}/linux_arm64
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
                   -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DZELVOR_PLUGIN_ONLY=ON -DZELVOR_WERROR=${ZELVOR_WERROR}
        BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/linux_arm64/src/terraform-provider-zelvor
                         ${CMAKE_BINARY_DIR}/linux_arm64/tools/zelvor-export/zelvor-export
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON
        EXCLUDE_FROM_ALL ${_cross_on_demand})
    endif()
    list(APPEND _release_bins "${_platform}=${CMAKE_BINARY_DIR}/linux_arm64/src/terraform-provider-zelvor"
         --export "${_platform}=${CMAKE_BINARY_DIR}/linux_arm64/tools/zelvor-export/zelvor-export")
    list(APPEND _release_deps plugin_linux_arm64)
  elseif(_platform STREQUAL "windows_amd64")
    set(_release_windows ON)
  else()
    message(FATAL_ERROR "ZELVOR_RELEASE_PLATFORMS: no way to build ${_platform} here")
  endif()
endforeach()
# `cmake --build build --target plugin_windows_amd64`: the plug-in and
# zelvor-export for windows_amd64, cross-built in build/windows_amd64 with
# mingw-w64 against the sysroot of scripts/setup.sh --windows. Only when
# asked, or in every build with ZELVOR_CROSS_WINDOWS (for the tests under
# wine); the step says what to install when the toolchain or the sysroot is
# missing.
set(ZELVOR_WINDOWS_SYSROOT "${PROJECT_SOURCE_DIR}/build-windows-sysroot" CACHE PATH
    "Sysroot of the windows_amd64 cross-build (scripts/setup.sh --windows)")
option(ZELVOR_CROSS_WINDOWS "Cross-build the windows_amd64 plug-in and zelvor-export in every build (for the tests under wine)" OFF)
set(ZELVOR_WINDOWS_PLUGIN "${CMAKE_BINARY_DIR}/windows_amd64/src/terraform-provider-zelvor.exe")
set(ZELVOR_WINDOWS_EXPORT "${CMAKE_BINARY_DIR}/windows_amd64/tools/zelvor-export/zelvor-export.exe")
set(_windows_all)
if(ZELVOR_CROSS_WINDOWS)
  set(SYSROOT ${ZELVOR_WINDOWS_SYSROOT})
  include(${PROJECT_SOURCE_DIR}/cmake/WindowsCheck.cmake)
  if(_windows_missing)
    message(FATAL_ERROR "ZELVOR_CROSS_WINDOWS: ${_windows_missing}")
  endif()
  set(_windows_all ALL)
endif()
add_custom_target(plugin_windows_amd64 ${_windows_all}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}/windows_amd64
          -DSYSROOT=${ZELVOR_WINDOWS_SYSROOT} -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DWERROR=${ZELVOR_WERROR}
          -P ${PROJECT_SOURCE_DIR}/cmake/CrossWindows.cmake
  BYPRODUCTS ${ZELVOR_WINDOWS_PLUGIN} ${ZELVOR_WINDOWS_EXPORT}
  VERBATIM)

set(_release_command ${PROJECT_SOURCE_DIR}/scripts/release.sh ${PROJECT_VERSION} ${ZELVOR_RELEASE_DIR}
                     ${ZELVOR_PROVIDER_HOST} ${ZELVOR_PROVIDER_NAMESPACE} ${_release_bins})
if(_release_windows AND ZELVOR_CROSS_WINDOWS)
  list(APPEND _release_command "windows_amd64=${ZELVOR_WINDOWS_PLUGIN}" --export "windows_amd64=${ZELVOR_WINDOWS_EXPORT}")
  list(APPEND _release_deps plugin_windows_amd64)
elseif(_release_windows)
  # Whether windows_amd64 is packed is known when the release is built.
  list(JOIN _release_command "|" _joined)
  set(_release_command ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}/windows_amd64
                       -DSYSROOT=${ZELVOR_WINDOWS_SYSROOT} -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DWERROR=${ZELVOR_WERROR}
                       "-DRELEASE=${_joined}" -P ${PROJECT_SOURCE_DIR}/cmake/ReleaseWindows.cmake)
endif()
add_custom_target(release
  COMMAND ${_release_command}
  DEPENDS ${_release_deps}
  COMMENT "Packing terraform-provider-zelvor ${PROJECT_VERSION} for ${ZELVOR_RELEASE_PLATFORMS}"
  VERBATIM)
# The same packing of this machine's plug-in and exporter alone, in
# build/release-native: what the acceptance tests install from. It needs no
# cross toolchain (a fresh CI machine has none) and rebuilds nothing but the
# native binaries.
add_custom_target(release-native
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/release.sh ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/release-native
          ${ZELVOR_PROVIDER_HOST} ${ZELVOR_PROVIDER_NAMESPACE}
          "${ZELVOR_TF_PLATFORM}=$<TARGET_FILE:terraform-provider-zelvor>"
          --export "${ZELVOR_TF_PLATFORM}=$<TARGET_FILE:zelvor-export>"
  DEPENDS terraform-provider-zelvor zelvor-export
  COMMENT "Packing terraform-provider-zelvor ${PROJECT_VERSION} for ${ZELVOR_TF_PLATFORM} alone"
  VERBATIM)

# `cmake --install` puts stripped copies in both plug-in directory layouts.
# zelvor-export too, where this build makes it (not in a plug-in-only build).
set(_installed_export)
if(TARGET zelvor-export)
  set(_installed_export "${ZELVOR_BIN_DIR}/zelvor-export")
endif()
add_test(NAME install_is_stripped
  COMMAND ${PROJECT_SOURCE_DIR}/tests/release/install_test.sh ${CMAKE_BINARY_DIR}
          "${ZELVOR_PLUGIN_DIR}/${ZELVOR_TF_PLATFORM}/${_bin_name}"
          "${ZELVOR_PLUGIN_DIR}/${ZELVOR_PROVIDER_HOST}/${ZELVOR_PROVIDER_NAMESPACE}/zelvor/${PROJECT_VERSION}/${ZELVOR_TF_PLATFORM}/${_bin_name}"
          ${_installed_export})

# The archives hold the built binaries under their registry name, the
# checksums match, the mirror holds the same archives, and the checksums
# are signed when a key is named.
set(_packed "${ZELVOR_TF_PLATFORM}=$<TARGET_FILE:terraform-provider-zelvor>" --export
            "${ZELVOR_TF_PLATFORM}=$<TARGET_FILE:zelvor-export>")
if(ZELVOR_CROSS_ARM64)
  list(APPEND _packed "linux_arm64=${CMAKE_BINARY_DIR}/linux_arm64/src/terraform-provider-zelvor" --export
       "linux_arm64=${CMAKE_BINARY_DIR}/linux_arm64/tools/zelvor-export/zelvor-export")
endif()
if(ZELVOR_CROSS_WINDOWS)
  list(APPEND _packed "windows_amd64=${ZELVOR_WINDOWS_PLUGIN}" --export "windows_amd64=${ZELVOR_WINDOWS_EXPORT}")
endif()
add_test(NAME release_archives
  COMMAND ${PROJECT_SOURCE_DIR}/tests/release/release_test.sh ${PROJECT_SOURCE_DIR}/scripts/release.sh
          ${PROJECT_VERSION} ${ZELVOR_PROVIDER_HOST} ${ZELVOR_PROVIDER_NAMESPACE} ${_packed})

# The arm64 step of a build configured without the cross toolchain finds one
# installed since.
add_test(NAME release_cross_toolchain_found_late
  COMMAND ${PROJECT_SOURCE_DIR}/tests/release/cross_late_test.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_SOURCE_DIR}/cmake/CrossArm64Late.cmake)

# The release without the windows_amd64 toolchain or sysroot packs the rest
# and says what is missing; with them it cross-builds first.
add_test(NAME release_windows_when_there
  COMMAND ${PROJECT_SOURCE_DIR}/tests/release/release_windows_test.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_SOURCE_DIR}/cmake/ReleaseWindows.cmake)

# The windows_amd64 step without its toolchain or sysroot says what to
# install, and with them starts the cross-build.
add_test(NAME release_cross_windows_step
  COMMAND ${PROJECT_SOURCE_DIR}/tests/release/cross_windows_test.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_SOURCE_DIR}/cmake/CrossWindows.cmake)
