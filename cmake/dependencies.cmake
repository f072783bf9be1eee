# SPDX-License-Identifier: MIT
# What the library's objects link against, for the project and for the
# fuzzer's project of its own: PipeWire, yyjson (its CMake package, else
# its pkg-config file) and threads.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
find_package(yyjson CONFIG QUIET)
if(NOT TARGET yyjson::yyjson)
  pkg_check_modules(YYJSON REQUIRED IMPORTED_TARGET yyjson)
  add_library(yyjson::yyjson ALIAS PkgConfig::YYJSON)
endif()
find_package(Threads REQUIRED)
