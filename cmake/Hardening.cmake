# Debian's hardening flags (dpkg-buildflags with hardening=+all) for every
# binary the project builds: stack protector, stack clash protection, format
# checks, fortified C library calls, full RELRO with bind-now, PIE (the
# compiler's default, kept by CMAKE_POSITION_INDEPENDENT_CODE). The fortified
# and stack-protector entry points are the C library's own, so libmerrow still
# needs nothing else (on arm64 the guard lives in the dynamic loader, which is
# part of the C library).
add_compile_options(-fstack-protector-strong -fstack-clash-protection
  -Wformat -Werror=format-security)
# Fortify needs optimisation, and the sanitizers check the same calls their own
# way (their interceptors and fortify's wrappers get in each other's way).
if(NOT MERROW_SANITIZE)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
