# Install layout for the board (cmake --install, DESTDIR honoured), in
# components, one per package (cmake/Packaging.cmake):
#   runtime  the library where the console loads it and the console, both
#            needing the C library alone;
#   host     the service host, a C++ program, and the record's schema;
#   dev      the headers and pkg-config file for whoever builds the service;
#   debug    the debug information of every board binary, under lib/debug/.build-id/;
#   station  the line PC's program, installed only when asked for.
# Binaries are stripped; programs needing root (manual section 8) go to sbin,
# the others (section 1) to bin.
include(GNUInstallDirs)

# Relative to the prefix and not CMAKE_INSTALL_LIBDIR: the console loads the
# library from /usr/lib/quillon whatever the distribution's library directory.
set(MERROW_INSTALL_MODULE_DIR lib/quillon)
set(MERROW_INSTALL_DEBUG_DIR lib/debug)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Install prefix ${CMAKE_INSTALL_PREFIX}: wifi_test_cli loads /usr/lib/quillon/libmerrow.so, so a board install wants -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(merrow_split_debug
  ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} -DREADELF=${CMAKE_READELF}
  -DWORK=${CMAKE_BINARY_DIR}/debug-files)
list(JOIN merrow_split_debug " " merrow_split_debug)

# merrow_install_binary(TARGET library|program DESTINATION COMPONENT
#                       [NO_DEBUG_FILE] [ON_REQUEST]): the stripped binary in
# COMPONENT, its debug file in the debug component unless NO_DEBUG_FILE.
# ON_REQUEST: installed only when COMPONENT is asked for (cpack, --component).
function(merrow_install_binary target kind destination component)
  cmake_parse_arguments(B "NO_DEBUG_FILE;ON_REQUEST" "" "" ${ARGN})
  set(on_request "")
  if(B_ON_REQUEST)
    set(on_request EXCLUDE_FROM_ALL)
  endif()
  if(kind STREQUAL "library")
    install(TARGETS ${target} LIBRARY DESTINATION ${destination} COMPONENT ${component}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ ${on_request})
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component} ${on_request})
  endif()
  set(split "${merrow_split_debug} -DKIND=${kind} -DBUILT=$<TARGET_FILE:${target}>")
  set(script ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake)
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  if(B_NO_DEBUG_FILE)
    install(CODE "execute_process(COMMAND ${split} -DMODE=strip-alone \"-DINSTALLED=${installed}\" -P ${script}
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component} ${on_request})
    return()
  endif()
  install(CODE "execute_process(COMMAND ${split} -DMODE=strip \"-DINSTALLED=${installed}\" -P ${script}
    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component} ${on_request})
  set(debug_root "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MERROW_INSTALL_DEBUG_DIR}")
  install(CODE "execute_process(COMMAND ${split} -DMODE=debug \"-DDEBUG_ROOT=${debug_root}\" -P ${script}
    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT debug)
endfunction()

# merrow_install_program(TARGET MANPAGE COMPONENT [NO_DEBUG_FILE] [ON_REQUEST]):
# a program on the command path with its manual page (troff source in doc/,
# installed compressed). Section 8 programs go to sbin, the others to bin.
function(merrow_install_program target manpage component)
  cmake_parse_arguments(P "NO_DEBUG_FILE;ON_REQUEST" "" "" ${ARGN})
  set(options "")
  foreach(option NO_DEBUG_FILE ON_REQUEST)
    if(P_${option})
      list(APPEND options ${option})
    endif()
  endforeach()
  get_filename_component(name ${manpage} NAME)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
  if(section STREQUAL "8")
    set(destination ${CMAKE_INSTALL_SBINDIR})
  else()
    set(destination ${CMAKE_INSTALL_BINDIR})
  endif()
  merrow_install_binary(${target} program ${destination} ${component} ${options})
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  # -n: no name or time stamp in the gzip header, so the file is reproducible.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${manpage} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${manpage} VERBATIM)
  add_custom_target(${target}_manpage ALL DEPENDS ${compressed})
  set(on_request "")
  if(P_ON_REQUEST)
    set(on_request EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component}
    ${on_request})
endfunction()

merrow_install_binary(merrow library ${MERROW_INSTALL_MODULE_DIR} runtime)
merrow_install_program(wifi_test_cli doc/wifi_test_cli.8 runtime)
merrow_install_program(morve-host doc/morve-host.8 host)
# The line PC's program, built natively only; it needs no root (section 1,
# bin). Not part of a board's install, and no debug file: nobody debugs it
# on the line PC from a package.
if(TARGET merrow-station)
  merrow_install_program(merrow-station doc/merrow-station.1 station NO_DEBUG_FILE ON_REQUEST)
endif()
# The record's JSON Schema, for whoever reads the host's records.
if(EXISTS ${PROJECT_SOURCE_DIR}/doc/merrow-record.schema.json)
  install(FILES doc/merrow-record.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/merrow COMPONENT host)
endif()

# The headers under include/merrow with their source-tree layout; their own
# includes are relative, so a service includes <merrow/module/wifi_vrek.h>
# from the default search path.
install(FILES module/wifi_vrek.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/merrow/module COMPONENT dev)
install(FILES host/api.h host/morve.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/merrow/host COMPONENT dev)
# Headers only (the service loads the library with dlopen), the same on every
# architecture: share/pkgconfig.
# Written at install time: the prefix is the one installed to (--prefix).
install(CODE "set(MERROW_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(MERROW_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(MERROW_PC_VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/merrow.pc.in
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/pkgconfig/merrow.pc\" @ONLY)"
  COMPONENT dev)
# A minimal service, built from those headers alone.
install(FILES doc/service_example.c DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/merrow-dev/examples
  COMPONENT dev)
