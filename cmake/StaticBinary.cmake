# How the release binaries are linked, and the code laid out in them.
#
# Every function and object in a section of its own, so that the link drops
# what no one calls and lays out the rest in the order below.
add_compile_options(-ffunction-sections -fdata-sections)

# A release binary (the plug-in, zelvor-export) is one static,
# position-independent executable (static-pie): it runs on any Linux of its
# architecture whatever C library the host has, as Terraform expects of a
# provider, and keeps address-space randomisation, since it holds an
# administrator's password and session. It links the archives of every
# library it uses (zelvor_static_archives); every other target links the
# system's shared libraries. With lld the plug-in's code
# is laid out in the order of cmake/hot_functions.txt
# (scripts/hot-functions.sh): the kernel maps code in 64 KB windows around
# each page touched, and with the functions that run side by side a process
# maps about half of the code it would otherwise (RSS after GetSchema 8.6 ->
# 6.9 MiB, bench/tfplugin). The list goes stale as code and libraries
# change; lld ignores the names it holds that a build does not have, which
# tests/link_order (release_stale_link_order) holds it to: a stale list can
# only fall back towards the layout without a list, never fail a link.
# Sanitizer builds keep the defaults (the sanitizers' runtimes are shared).
#   zelvor_static_binary(<target>)
#   zelvor_plugin_binary(<target> [<link order file>])
# On Windows the executable is static by the toolchain's -static (no PIE
# there) and links with the toolchain's own linker: the order file is an
# ELF layout.
include(CheckLinkerFlag)
if(WIN32)
  set(ZELVOR_HAVE_LLD OFF)
else()
  check_linker_flag(CXX "-fuse-ld=lld" ZELVOR_HAVE_LLD)
endif()
set(ZELVOR_HOT_FUNCTIONS ${CMAKE_CURRENT_LIST_DIR}/hot_functions.txt)
function(zelvor_static_binary target)
  if(ZELVOR_SANITIZE)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY ZELVOR_STATIC ON)
  # Unreferenced sections of the archives are dropped: less code to map of
  # what OpenSSL, protobuf and nghttp2 bring.
  if(WIN32)
    target_link_options(${target} PRIVATE LINKER:--gc-sections)
  else()
    target_link_options(${target} PRIVATE -static-pie LINKER:--gc-sections)
  endif()
  if(ZELVOR_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()
function(zelvor_plugin_binary target)
  if(ZELVOR_SANITIZE)
    return()
  endif()
  set(order ${ZELVOR_HOT_FUNCTIONS})
  if(ARGC GREATER 1)
    set(order ${ARGV1})
  endif()
  zelvor_static_binary(${target})
  if(ZELVOR_HAVE_LLD)
    target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${order}"
                        "LINKER:--no-warn-symbol-ordering")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  endif()
endfunction()

# The libraries a plug-in binary carries inside itself, as one group of
# archives at the end of its link line: pkg-config's static list of each
# (with -static-pie the linker takes lib<name>.a for every -l<name>).
set(_static_modules protobuf-lite libnghttp2 libcares openssl)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l ${_static_modules}
                OUTPUT_VARIABLE _static_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_static_libs UNIX_COMMAND "${_static_libs}")
list(REMOVE_DUPLICATES _static_libs)
add_library(zelvor_static_archives INTERFACE)
target_link_libraries(zelvor_static_archives INTERFACE -Wl,--start-group ${_static_libs} -Wl,--end-group
                      Threads::Threads)
if(WIN32)
  # The cross-build's archives are in its sysroot, where the toolchain's
  # linker does not look of itself.
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-L ${_static_modules}
                  OUTPUT_VARIABLE _static_dirs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_static_dirs UNIX_COMMAND "${_static_dirs}")
  list(REMOVE_DUPLICATES _static_dirs)
  target_link_options(zelvor_static_archives INTERFACE ${_static_dirs})
endif()
# What the project's libraries link for each family of dependencies: the
# shared libraries, or, in a plug-in binary, the group of archives.
set(_in_plugin "$<BOOL:$<TARGET_PROPERTY:ZELVOR_STATIC>>")
function(zelvor_dependency name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<${_in_plugin}:zelvor_static_archives>"
                        "$<$<NOT:${_in_plugin}>:${ARGN}>")
endfunction()
zelvor_dependency(zelvor_tls OpenSSL::SSL OpenSSL::Crypto)
# The shared protobuf is the full library: the tests link gRPC, which needs
# it, and the lite one beside it would define the same symbols twice.
zelvor_dependency(zelvor_proto protobuf::libprotobuf)
zelvor_dependency(zelvor_http2 PkgConfig::NGHTTP2)
zelvor_dependency(zelvor_dns PkgConfig::CARES)

