include(GoogleTest)

# Debian's googletest sources build for the host and for the board alike.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(MERROW_BOARD_RUN "${MERROW_BENCH_DIR}/board/board-run")
# Board tests run under valgrind's memcheck when the run sets MERROW_MEMCHECK=1
# (the memcheck test preset, on the native build's binaries): any invalid
# access, definite leak or use of uninitialised bytes (in what is sent or
# written too) fails them. Not in sanitizer or cross builds. Inlined frames
# are left out of its stack traces: reading them took a third of the run's
# time, and finds no error more. Nor does it track where uninitialised bytes
# came from (a fifth of each case's time): the same uses are found, and a
# failing case run again with --track-origins=yes says where they were made.
set(MERROW_MEMCHECK_COMMAND valgrind --tool=memcheck --error-exitcode=99
  --read-inline-info=no
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
  --child-silent-after-fork=yes --vgdb=no --quiet
  --suppressions=${PROJECT_SOURCE_DIR}/tests/memcheck.supp)
if(NOT MERROW_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  set(MERROW_MEMCHECK_RUNNER bash ${PROJECT_SOURCE_DIR}/tests/support/memcheck-run.sh
    ${MERROW_MEMCHECK_COMMAND} --)
else()
  set(MERROW_MEMCHECK_RUNNER "")
endif()
set(MERROW_LIBRARY_FILE "${CMAKE_BINARY_DIR}/libmerrow.so")

# merrow_add_test(NAME SOURCES... [BOARD] [NO_MEMCHECK] [BOARD_ARGS...] [LIBS...]
#                 [PREFIX P] [COST SECONDS] [ENVIRONMENT...] [LABELS...])
# BOARD tests run each case in a fresh simulated board; BOARD_ARGS go to board-run.
# They carry the label memcheck (the memcheck run's), unless labelled bench or
# NO_MEMCHECK.
# PREFIX goes before every case's name (for sources built into two tests).
# ENVIRONMENT (NAME=VALUE...) is set for every case, LABELS are its ctest labels.
# COST: about a case's seconds, for one that runs half a minute or more. A
# fresh tree, as CI's always is, has no timings of its own, so ctest starts
# tests in the order they are named; those long ones came last, with the other
# cores idle behind them. With COST they start first.
function(merrow_add_test name)
  cmake_parse_arguments(T "BOARD;NO_MEMCHECK" "PREFIX;COST" "SOURCES;LIBS;BOARD_ARGS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE merrow_warnings GTest::gtest_main GTest::gmock ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_BOARD)
    set(executor ${MERROW_BOARD_RUN} --lib ${MERROW_LIBRARY_FILE} ${T_BOARD_ARGS} --)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND executor ${CMAKE_CROSSCOMPILING_EMULATOR})
    elseif(MERROW_MEMCHECK_RUNNER AND NOT T_NO_MEMCHECK AND NOT "bench" IN_LIST T_LABELS)
      list(APPEND executor ${MERROW_MEMCHECK_RUNNER})
      list(APPEND T_LABELS memcheck)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${executor}")
  endif()
  set(properties TIMEOUT 300)
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${T_PREFIX}" PROPERTIES ${properties})
endfunction()
