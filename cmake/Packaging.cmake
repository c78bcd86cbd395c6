# Debian packages of the install components, made with `cpack` in a build
# tree configured with -DCMAKE_INSTALL_PREFIX=/usr: merrow (runtime),
# merrow-dev (headers) and merrow-dbg (debug files), for the architecture the
# tree is built for. Byte-identical from one build of a commit to the next:
# see cmake/PackageProject.cmake.in and cmake/PackageFiles.cmake.
set(MERROW_PACKAGE_MAINTAINER "Merrow bench maintainers <maintainers@merrow.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(merrow_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
  set(merrow_deb_arch amd64)
else()
  set(merrow_deb_arch "")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merrow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MERROW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(merrow_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${merrow_deb_arch})
endif()
set(merrow_same_version "merrow (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME merrow)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The programs the library runs: the daemon, ifconfig and rfkill.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "wpasupplicant, net-tools, rfkill")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Wi-Fi bench test for Linux boards
libmerrow proves that a board's Wi-Fi radio works: it unblocks the radio,
raises wlan0, finds or starts wpa_supplicant and talks to it over its control
socket, scans, and reports the access points found and the frequency bands
seen, on standard output and in the system log.

This package holds the library at /usr/lib/quillon/libmerrow.so, the
interactive test console wifi_test_cli, and a host that loads the library as
the engineering service does and drives it with diagnostic frames and the
AT+WIFITEST command.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME merrow-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${merrow_same_version}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Wi-Fi bench test for Linux boards - service headers
The declarations an engineering service needs to load libmerrow as a plug-in:
the registration record and diagnostic message header, and the module's
operation codes, access-point record and entries. Build with
-I/usr/include/merrow.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME merrow-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "${merrow_same_version}")
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "Wi-Fi bench test for Linux boards - debug information
Debug information for the library and the programs of the merrow package,
found by debuggers through the build IDs under /usr/lib/debug/.build-id.")

if(CMAKE_CROSSCOMPILING)
  # The target's C library comes from Debian's -cross packages, under
  # /usr/<triplet>/lib; cmake/cross-shlibdeps finds it there and names the
  # target's own packages.
  set(MERROW_CROSS_TRIPLET ${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT MERROW_CROSS_TRIPLET)
    string(REGEX REPLACE "-g[c+][c+]$" "" MERROW_CROSS_TRIPLET ${CMAKE_C_COMPILER})
    get_filename_component(MERROW_CROSS_TRIPLET ${MERROW_CROSS_TRIPLET} NAME)
  endif()
endif()

set(MERROW_PACKAGE_DOC_DIR ${PROJECT_SOURCE_DIR}/doc)
configure_file(cmake/PackageProject.cmake.in ${CMAKE_BINARY_DIR}/PackageProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/PackageProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageFiles.cmake)

include(CPack)
