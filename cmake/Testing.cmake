include(GoogleTest)

# Debian's googletest sources build for the host and for the board alike.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(MERROW_BOARD_RUN "${MERROW_BENCH_DIR}/board/board-run")
set(MERROW_LIBRARY_FILE "${CMAKE_BINARY_DIR}/libmerrow.so")

# merrow_add_test(NAME SOURCES... [BOARD] [BOARD_ARGS...] [LIBS...] [PREFIX P])
# BOARD tests run each case in a fresh simulated board; BOARD_ARGS go to board-run.
# PREFIX goes before every case's name (for sources built into two tests).
function(merrow_add_test name)
  cmake_parse_arguments(T "BOARD" "PREFIX" "SOURCES;LIBS;BOARD_ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE merrow_warnings GTest::gtest_main GTest::gmock ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_BOARD)
    set(executor ${MERROW_BOARD_RUN} --lib ${MERROW_LIBRARY_FILE} ${T_BOARD_ARGS} --)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND executor ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${executor}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${T_PREFIX}" PROPERTIES TIMEOUT 300)
endfunction()
