# SPDX-License-Identifier: MIT
# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of every Debian
# package, before it packs them, to give them the form Debian's tools give
# theirs:
#   - the programs stripped of their symbols, .comment and .note sections, as
#     dh_strip strips them (the release build has no debug information to
#     keep in a separate package);
#   - the manual pages compressed with gzip -9n (no name, no time stamp);
#   - beside each package's copyright file, the source's changelog as
#     changelog.gz, whose latest entry must be the version being packaged.
# The stage holds one folder per component; the tools and the changelog come
# from CPackConfig.cmake (CPACK_UGBITS_*).
cmake_minimum_required(VERSION 3.25)

foreach(_tool IN ITEMS CPACK_UGBITS_STRIP CPACK_UGBITS_GZIP CPACK_UGBITS_CHANGELOG)
  if(NOT ${_tool})
    message(FATAL_ERROR "package_files.cmake: ${_tool} is not set")
  endif()
endforeach()

file(STRINGS "${CPACK_UGBITS_CHANGELOG}" _first_line LIMIT_COUNT 1)
if(NOT _first_line MATCHES "^[a-z0-9.+-]+ \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "package_files.cmake: the latest entry of ${CPACK_UGBITS_CHANGELOG} is \"${_first_line}\", "
    "not one for version ${CPACK_PACKAGE_VERSION}: add an entry for this version")
endif()

# run(COMMAND...): runs it and stops the packaging if it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    list(JOIN ARGN " " _command)
    message(FATAL_ERROR "package_files.cmake: ${_command} failed: ${_error}")
  endif()
endfunction()

set(_stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB _programs LIST_DIRECTORIES false "${_stage}/*${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
foreach(_program IN LISTS _programs)
  run("${CPACK_UGBITS_STRIP}" --remove-section=.comment --remove-section=.note "${_program}")
endforeach()

file(GLOB _pages LIST_DIRECTORIES false "${_stage}/*${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man*/*")
foreach(_page IN LISTS _pages)
  if(NOT _page MATCHES "\\.gz$")
    run("${CPACK_UGBITS_GZIP}" -9n "${_page}")
  endif()
endforeach()

file(GLOB _copyrights LIST_DIRECTORIES false "${_stage}/*${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/*/copyright")
foreach(_copyright IN LISTS _copyrights)
  get_filename_component(_doc "${_copyright}" DIRECTORY)
  configure_file("${CPACK_UGBITS_CHANGELOG}" "${_doc}/changelog" COPYONLY)
  file(CHMOD "${_doc}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  run("${CPACK_UGBITS_GZIP}" -9n "${_doc}/changelog")
endforeach()
