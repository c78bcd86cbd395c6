# Flags shared by everything that goes into libmerrow: C library only at run
# time, no exceptions, no RTTI, nothing visible unless a header exports it.
add_library(merrow_warnings INTERFACE)
target_compile_options(merrow_warnings INTERFACE -Wall -Wextra -Wformat=2)
if(MERROW_WERROR)
  target_compile_options(merrow_warnings INTERFACE -Werror)
endif()

add_library(merrow_lib_flags INTERFACE)
target_link_libraries(merrow_lib_flags INTERFACE merrow_warnings)
target_compile_options(merrow_lib_flags INTERFACE
  -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)
target_include_directories(merrow_lib_flags INTERFACE ${PROJECT_SOURCE_DIR})

# Link of the shipped artifacts (libmerrow, wifi_test_cli): libstdc++ and
# libgcc_s stay out of the run-time dependencies. A sanitizer build needs its
# run-time libraries, so it is not a shipped artifact.
add_library(merrow_c_only_link INTERFACE)
target_link_options(merrow_c_only_link INTERFACE -Wl,--as-needed)
if(NOT MERROW_SANITIZE)
  target_link_options(merrow_c_only_link INTERFACE -nodefaultlibs)
  target_link_libraries(merrow_c_only_link INTERFACE c gcc)
endif()
