# SPDX-License-Identifier: MIT
# Debian packages from the install's components (cpack -G DEB, see
# scripts/package.sh): libzuloton-pw0 (the shared library, component `lib`),
# libzuloton-pw-dev (headers, pkg-config file, CMake package: `dev`) and
# zuloplay. Dependencies on other packages come from the binaries through
# dpkg-shlibdeps; those between the three are stated here. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the libraries land in Debian's
# multiarch directory. A file for one package only is an install() rule
# with that component, as each package's copyright file is.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zuloton-pw)
set(CPACK_PACKAGE_VENDOR "zuloton-pw")
set(CPACK_PACKAGE_CONTACT "zuloton-pw developers")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev)
if(ZULO_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL zuloplay)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# zuloplay links the library of the package built beside it, which no
# installed package provides yet: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(ZULO_DEB_VERSION "${PROJECT_VERSION}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzuloton-pw${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON) # shlibs file and ldconfig trigger
set(CPACK_COMPONENT_LIB_DESCRIPTION "audio playback client on PipeWire - shared library
zuloton-pw gives a host application a low-latency audio playback client
on PipeWire, with a choice of transfer profiles between the host's thread
and PipeWire's realtime thread.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzuloton-pw-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libzuloton-pw${PROJECT_VERSION_MAJOR} (= ${ZULO_DEB_VERSION}), libpipewire-0.3-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "audio playback client on PipeWire - development files
The C headers (host.h for a host, zuloton-pw.h the full interface), the
pkg-config file (zuloton-pw) and the CMake package
(find_package(zuloton-pw)) for building hosts of zuloton-pw.")

set(CPACK_DEBIAN_ZULOPLAY_PACKAGE_NAME zuloplay)
set(CPACK_DEBIAN_ZULOPLAY_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_ZULOPLAY_PACKAGE_DEPENDS "libzuloton-pw${PROJECT_VERSION_MAJOR} (= ${ZULO_DEB_VERSION})")
set(CPACK_COMPONENT_ZULOPLAY_DESCRIPTION "plays sound files through zuloton-pw
zuloplay plays any file libsndfile reads through one of zuloton-pw's
transfer profiles or its direct path, and reports what the library did.")

include(${CMAKE_CURRENT_LIST_DIR}/debian-copyright.cmake)
zulo_debian_copyright(${CPACK_DEBIAN_LIB_PACKAGE_NAME} lib)
zulo_debian_copyright(${CPACK_DEBIAN_DEV_PACKAGE_NAME} dev)
if(ZULO_BUILD_TOOLS)
  zulo_debian_copyright(${CPACK_DEBIAN_ZULOPLAY_PACKAGE_NAME} zuloplay)
endif()

include(CPack)
