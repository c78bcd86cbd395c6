# Install layout for the board (cmake --install, DESTDIR honoured), in three
# components:
#   runtime  the library where the console loads it, the programs on the
#            command path and their manual pages, all stripped;
#   dev      the headers for whoever builds the engineering service;
#   debug    the debug information, under lib/debug/.build-id/.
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

# merrow_install_binary(TARGET library|program DESTINATION): the stripped
# binary in the runtime component, its debug file in the debug component.
function(merrow_install_binary target kind destination)
  if(kind STREQUAL "library")
    install(TARGETS ${target} LIBRARY DESTINATION ${destination} COMPONENT runtime
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT runtime)
  endif()
  set(split "${merrow_split_debug} -DKIND=${kind} -DBUILT=$<TARGET_FILE:${target}>")
  set(script ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake)
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "execute_process(COMMAND ${split} -DMODE=strip \"-DINSTALLED=${installed}\" -P ${script}
    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT runtime)
  set(debug_root "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MERROW_INSTALL_DEBUG_DIR}")
  install(CODE "execute_process(COMMAND ${split} -DMODE=debug \"-DDEBUG_ROOT=${debug_root}\" -P ${script}
    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT debug)
endfunction()

# merrow_install_program(TARGET MANPAGE): a program on the command path with
# its manual page (troff source in doc/, installed compressed).
function(merrow_install_program target manpage)
  merrow_install_binary(${target} program ${CMAKE_INSTALL_BINDIR})
  get_filename_component(name ${manpage} NAME)
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  # -n: no name or time stamp in the gzip header, so the file is reproducible.
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${manpage} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${manpage} VERBATIM)
  add_custom_target(${target}_manpage ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endfunction()

merrow_install_binary(merrow library ${MERROW_INSTALL_MODULE_DIR})
merrow_install_program(wifi_test_cli doc/wifi_test_cli.8)
merrow_install_program(morve-host doc/morve-host.8)
# The schema of the host's test record, for line software that reads records.
install(FILES doc/merrow-record.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/merrow
  COMPONENT runtime)

# The headers keep their source-tree layout, so that wifi_vrek.h finds
# host/api.h: a service builds with -I/usr/include/merrow.
install(FILES module/wifi_vrek.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/merrow/module COMPONENT dev)
install(FILES host/api.h host/morve.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/merrow/host COMPONENT dev)
# A minimal service, built from those headers alone.
install(FILES doc/service_example.c DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/merrow-dev/examples
  COMPONENT dev)
