# Run by cpack for each package on its staged files, before it packs them: every file and folder
# takes the source's time (packaging.cmake), so the archives carry no time of the build.
# The same time for cpack's own archives (the times of a .deb's members, the gzip headers); one
# given to cpack itself wins. Set here, after cpack has built the project's preinstall step, not
# before: a configure that step runs would take it for the user's and keep it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CPACK_KC_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KC_SOURCE_DATE_EPOCH}")
endif()
if(NOT CPACK_KC_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no source time for the packages (CPACK_KC_SOURCE_DATE_EPOCH)")
endif()
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(CPACK_GENERATOR STREQUAL "DEB")
  # The copyright file beside it already holds the licence, as Debian asks.
  file(GLOB_RECURSE kc_licenses "${staged}/*")
  list(FILTER kc_licenses INCLUDE REGEX "/doc/kcwrap/LICENSE$")
  if(kc_licenses)
    file(REMOVE ${kc_licenses})
  endif()
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${staged}/*")
execute_process(COMMAND touch -h -d "@${CPACK_KC_SOURCE_DATE_EPOCH}" "${staged}" ${entries}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not set the staged files' times (${status})")
endif()
