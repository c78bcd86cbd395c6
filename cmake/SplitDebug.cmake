# cmake -P SplitDebug.cmake, run at install time for one shipped binary.
#   BUILT      the binary in the build tree (unstripped)
#   MODE       "strip": strip INSTALLED and link it to its debug file by name
#              and checksum; "debug": write the debug file under DEBUG_ROOT;
#              "strip-alone": strip INSTALLED, no debug file nor link
#   INSTALLED  the installed copy, DESTDIR included (MODE strip)
#   DEBUG_ROOT directory that holds .build-id/, DESTDIR included (MODE debug)
#   WORK       scratch directory of the build tree
#   KIND       "library" or "program"
#   OBJCOPY, STRIP, READELF  the target's binutils
# Both modes extract the debug file from BUILT the same way, so the checksum
# in the stripped copy matches the file the debug package holds, even when the
# two are installed as separate components.
cmake_minimum_required(VERSION 3.25)

# As Debian strips: no .comment or .note, and libraries keep their dynamic
# symbols only.
set(how --remove-section=.comment --remove-section=.note)
if(KIND STREQUAL "library")
  list(APPEND how --strip-unneeded)
endif()
if(MODE STREQUAL "strip-alone")
  execute_process(COMMAND ${STRIP} ${how} ${INSTALLED} COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()

execute_process(COMMAND ${READELF} -n ${BUILT} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BUILT} has no build ID; link with --build-id")
endif()
set(id_dir ${CMAKE_MATCH_1})
set(id_file ${CMAKE_MATCH_2}.debug)

# The checksum covers the whole debug file, so it is made once per build ID.
set(debug_file ${WORK}/${id_dir}/${id_file})
if(NOT EXISTS ${debug_file})
  file(MAKE_DIRECTORY ${WORK}/${id_dir})
  execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BUILT} ${debug_file}.tmp
    COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${debug_file}.tmp ${debug_file})
  file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

if(MODE STREQUAL "strip")
  execute_process(COMMAND ${STRIP} ${how} ${INSTALLED} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=${debug_file} ${INSTALLED}
    COMMAND_ERROR_IS_FATAL ANY)
elseif(MODE STREQUAL "debug")
  file(COPY ${debug_file} DESTINATION ${DEBUG_ROOT}/.build-id/${id_dir})
else()
  message(FATAL_ERROR "SplitDebug: MODE is strip, debug or strip-alone, not '${MODE}'")
endif()
