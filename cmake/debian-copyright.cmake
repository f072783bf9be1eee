# SPDX-License-Identifier: MIT
# Each Debian package's share/doc/<package>/copyright, in Debian's
# machine-readable format, made from LICENSE (its copyright line and its
# text), so that the two never disagree. Installed with the package's
# component only: a plain install leaves it out.
#   zulo_debian_copyright(<package> <component>)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE ZULO_LICENSE_LINES)
set(ZULO_LICENSE_BODY "")
set(ZULO_COPYRIGHT "")
foreach(line IN LISTS ZULO_LICENSE_LINES)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(ZULO_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "MIT License")
    if(line STREQUAL "")
      string(APPEND ZULO_LICENSE_BODY " .\n")
    else()
      string(APPEND ZULO_LICENSE_BODY " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^( \\.\n)+" "" ZULO_LICENSE_BODY "${ZULO_LICENSE_BODY}")
if(NOT ZULO_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line")
endif()
set(ZULO_DEBIAN_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
file(WRITE ${ZULO_DEBIAN_COPYRIGHT}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${PROJECT_NAME}\n\n"
  "Files: *\n"
  "Copyright: ${ZULO_COPYRIGHT}\n"
  "License: MIT\n"
  "${ZULO_LICENSE_BODY}")

function(zulo_debian_copyright package component)
  install(FILES ${ZULO_DEBIAN_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()
