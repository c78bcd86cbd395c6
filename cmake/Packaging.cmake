# Debian packages of the install components, made with `cpack` in a build
# tree configured with -DCMAKE_INSTALL_PREFIX=/usr, for the architecture the
# tree is built for. One merrow_package() call per package; a program of its
# own adds its package the same way beside its install rules. Byte-identical
# from one build of a commit to the next: see cmake/PackageProject.cmake.in
# and cmake/PackageFiles.cmake.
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
set(CPACK_COMPONENTS_ALL "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MERROW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(merrow_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${merrow_deb_arch})
endif()

# merrow_package(COMPONENT NAME SECTION SECTION_NAME [ARCHITECTURE all]
#                [DEPENDS "a, b"] [SHLIBDEPS] COPYRIGHT part... DESCRIPTION text)
# ARCHITECTURE all: a package of the same files whatever the build is for.
# SHLIBDEPS adds the libraries its binaries need, computed by dpkg-shlibdeps
# (cmake/PackageFiles.cmake; not CPack's own, whose ldconfig calls do nothing
# for /usr/lib/quillon). COPYRIGHT names the parts of doc/copyright/ that make
# the package's machine-readable copyright file, after doc/copyright/header.
function(merrow_package component name)
  cmake_parse_arguments(P "SHLIBDEPS" "SECTION;ARCHITECTURE;DEPENDS;DESCRIPTION" "COPYRIGHT"
    ${ARGN})
  string(TOUPPER ${component} upper)
  if(P_ARCHITECTURE)
    set(CPACK_DEBIAN_${upper}_PACKAGE_ARCHITECTURE ${P_ARCHITECTURE} PARENT_SCOPE)
  endif()
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${P_DEPENDS}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SHLIBDEPS OFF PARENT_SCOPE)
  set(CPACK_MERROW_${upper}_SHLIBDEPS ${P_SHLIBDEPS} PARENT_SCOPE)
  set(CPACK_MERROW_${upper}_COPYRIGHT ${P_COPYRIGHT} PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${P_DESCRIPTION}" PARENT_SCOPE)
endfunction()

merrow_package(runtime merrow SECTION net SHLIBDEPS
  # The programs the library runs: the daemon, ifconfig and rfkill.
  DEPENDS "wpasupplicant, net-tools, rfkill"
  COPYRIGHT merrow-files
  DESCRIPTION "Wi-Fi bench test for Linux boards
libmerrow proves that a board's Wi-Fi radio works: it unblocks the radio,
raises wlan0, finds or starts wpa_supplicant and talks to it over its control
socket, scans, and reports the access points found and the frequency bands
seen, on standard output and in the system log.

This package holds the library at /usr/lib/quillon/libmerrow.so, which the
engineering service loads as a plug-in, and the interactive test console
wifi_test_cli. Both need the C library alone.")

merrow_package(host merrow-host SECTION net SHLIBDEPS
  # The plug-in it loads by default.
  DEPENDS "merrow (= ${PROJECT_VERSION})"
  COPYRIGHT merrow-files cli11 nlohmann-json tomlplusplus license-bsd-3-clause license-expat
  DESCRIPTION "Wi-Fi bench test for Linux boards - service host
morve-host loads libmerrow as the engineering service does, drives it with
diagnostic frames and the AT+WIFITEST command, judges the answers and writes
the run's record. It needs the plug-in of the merrow package on the board
(or one given with --lib).")

# Headers, pkg-config file and example only: one package for every board.
merrow_package(dev merrow-dev SECTION libdevel ARCHITECTURE all
  COPYRIGHT merrow-files
  DESCRIPTION "Wi-Fi bench test for Linux boards - service headers
The declarations an engineering service needs to load libmerrow as a plug-in:
the registration record and diagnostic message header, and the module's
operation codes, access-point record and entries, with a pkg-config file
(merrow) and an example service. The headers alone: building a service needs
no part of the board's packages. The example tests the radio for real (the
library runs rfkill and ifconfig wlan0 up): it is run on a board, as root.")

merrow_package(debug merrow-dbg SECTION debug
  COPYRIGHT merrow-files cli11 nlohmann-json tomlplusplus license-bsd-3-clause license-expat
  DESCRIPTION "Wi-Fi bench test for Linux boards - debug information
Debug information for the library and the programs of the board's merrow
packages, found by debuggers through the build IDs under
/usr/lib/debug/.build-id.")

# The line PC's program, built natively only, so for that architecture alone.
if(TARGET merrow-station)
  merrow_package(station merrow-station SECTION net SHLIBDEPS
    # The report's charts, put into each report page.
    DEPENDS "libjs-chart.js"
    COPYRIGHT merrow-files cli11 nlohmann-json tomlplusplus license-bsd-3-clause license-expat
    DESCRIPTION "Wi-Fi bench test for Linux boards - line station
merrow-station tests the boards of a station at once through the service host,
keeps every record in SQLite or PostgreSQL, and shows a board's history, the
yield per station and hour and the report of the day.")
endif()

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
