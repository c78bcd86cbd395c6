# libmerrow: the module and the supplicant interface in one position-independent
# library, exporting exactly the names in module/libmerrow.map.
set(merrow_objects $<TARGET_OBJECTS:merrow_supplicant> $<TARGET_OBJECTS:merrow_module>)

add_library(merrow SHARED ${merrow_objects})
set_target_properties(merrow PROPERTIES
  OUTPUT_NAME merrow
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/module/libmerrow.map)
# The library's own calls of the names it exports stay inside it: a host that
# defines one of them (os_sleep, say) must not take over the radio's pauses.
target_link_options(merrow PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/module/libmerrow.map
  -Wl,-z,defs -Wl,-Bsymbolic-functions)
target_link_libraries(merrow PRIVATE merrow_c_only_link)
target_include_directories(merrow INTERFACE ${PROJECT_SOURCE_DIR})

# The same objects, every internal name reachable, for unit tests of the cores.
add_library(merrow_internal STATIC ${merrow_objects})
target_include_directories(merrow_internal INTERFACE ${PROJECT_SOURCE_DIR})
