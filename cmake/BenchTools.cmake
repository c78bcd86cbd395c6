# A cross build given no native bench tools builds them itself: this source
# tree once more, for the build machine, with its own compilers.
include(ExternalProject)

set(MERROW_HOST_C_COMPILER cc CACHE STRING "Build machine's C compiler, for the bench tools")
set(MERROW_HOST_CXX_COMPILER c++ CACHE STRING "Build machine's C++ compiler, for the bench tools")

set(bench_tools_build ${CMAKE_BINARY_DIR}/bench-tools)
ExternalProject_Add(bench_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${bench_tools_build}
  CMAKE_ARGS
    -DMERROW_BENCH_TOOLS_ONLY=ON
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DMERROW_WERROR=${MERROW_WERROR}
    -DCMAKE_C_COMPILER=${MERROW_HOST_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${MERROW_HOST_CXX_COMPILER}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target board_tools
  INSTALL_COMMAND ""
  # The sub-build decides itself whether anything changed.
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
set(MERROW_BENCH_DIR "${bench_tools_build}/bench")
