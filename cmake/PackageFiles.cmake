# Run by cpack on the staged components before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): every package gets its machine-readable copyright
# file and a changelog dated by SOURCE_DATE_EPOCH, every staged file a mode that
# does not depend on the builder's umask, and a package marked SHLIBDEPS the
# libraries its binaries need (set here, read by CPackDeb when it packs).
cmake_minimum_required(VERSION 3.25)

if(NOT SHLIBDEPS_EXECUTABLE)
  find_program(SHLIBDEPS_EXECUTABLE dpkg-shlibdeps REQUIRED)
endif()

# merrow_shlibdeps(ROOT OUT): the Depends that dpkg-shlibdeps computes for the
# dynamically linked ELF files under ROOT, empty when there are none.
function(merrow_shlibdeps root out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  set(binaries "")
  foreach(f IN LISTS files)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C file -b ${root}/${f}
      OUTPUT_VARIABLE what COMMAND_ERROR_IS_FATAL ANY)
    if(what MATCHES "^ELF.*dynamically linked")
      list(APPEND binaries ${root}/${f})
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
  if(NOT binaries)
    return()
  endif()
  # dpkg-shlibdeps wants a source package around it.
  set(scratch ${CPACK_TEMPORARY_DIRECTORY}/shlibdeps)
  file(MAKE_DIRECTORY ${scratch}/debian)
  file(WRITE ${scratch}/debian/control "")
  execute_process(COMMAND ${SHLIBDEPS_EXECUTABLE} --ignore-missing-info -O ${binaries}
    WORKING_DIRECTORY ${scratch} OUTPUT_VARIABLE found COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${scratch})
  if(NOT found MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps gave no dependencies for ${binaries}: ${found}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP merrow_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component})
  if(NOT IS_DIRECTORY ${root})
    continue()
  endif()
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(READ ${MERROW_PACKAGE_DOC_DIR}/copyright/header copyright)
  foreach(part IN LISTS CPACK_MERROW_${upper}_COPYRIGHT)
    file(READ ${MERROW_PACKAGE_DOC_DIR}/copyright/${part} text)
    string(APPEND copyright "\n${text}")
  endforeach()
  file(WRITE ${doc}/copyright "${copyright}")

  if(CPACK_MERROW_${upper}_SHLIBDEPS)
    merrow_shlibdeps(${root} needed)
    if(needed AND CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS)
      set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS}, ${needed}")
    elseif(needed)
      set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${needed}")
    endif()
  endif()

  file(WRITE ${doc}/changelog "${package} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Built from the project's sources.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${merrow_date}
")
  # -n keeps the name and time out of the gzip header.
  execute_process(COMMAND gzip -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${root}/*)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry})
      continue()
    elseif(IS_DIRECTORY ${entry})
      file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      execute_process(COMMAND test -x ${entry} RESULT_VARIABLE not_executable)
      if(not_executable)
        file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      else()
        file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
          GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endif()
  endforeach()
endforeach()
