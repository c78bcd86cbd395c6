# nlohmann-json, CLI11 and toml++ (used header-only), Debian packages, for the bench tools and
# the tests. /usr/include itself must stay out of a cross build, and the cross
# root has none of them: expose just their folders.
add_library(merrow_bench_headers INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(bench_headers ${CMAKE_BINARY_DIR}/bench-headers)
  file(MAKE_DIRECTORY ${bench_headers})
  file(CREATE_LINK /usr/include/nlohmann ${bench_headers}/nlohmann SYMBOLIC)
  file(CREATE_LINK /usr/include/CLI ${bench_headers}/CLI SYMBOLIC)
  file(CREATE_LINK /usr/include/toml++ ${bench_headers}/toml++ SYMBOLIC)
  target_include_directories(merrow_bench_headers SYSTEM INTERFACE ${bench_headers})
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(CLI11 REQUIRED)
  target_link_libraries(merrow_bench_headers INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11)
endif()
