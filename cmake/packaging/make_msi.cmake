# Run by cpack after the zip (a post-build script), on the zip's staged install tree: it writes the
# installer source and builds the MSI with wixl, packs the debug files of the DLL and of
# kcwrap-info beside them in kcwrap-VERSION-win64-debug.zip, and puts both into cpack's output
# folder, adding them to the packages whose sums checksums.cmake writes.
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
find_program(KC_WIXL wixl)
if(NOT KC_WIXL)
  message(FATAL_ERROR "wixl (Debian package wixl) is needed to build the MSI")
endif()
# The staged tree of the zip holds its top folder, named as the package.
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT EXISTS "${staged}/bin/kcwrap.dll" AND EXISTS "${staged}/${CPACK_PACKAGE_FILE_NAME}/bin/kcwrap.dll")
  set(staged "${staged}/${CPACK_PACKAGE_FILE_NAME}")
endif()
set(KC_STAGED_DLL "${staged}/bin/kcwrap.dll")
set(KC_STAGED_README "${staged}/README.md")
set(staged_files "${KC_STAGED_DLL}" "${staged}/bin/kcwrap-info.exe" "${staged}/bin/LICENSE" "${KC_STAGED_README}")
foreach(file IN LISTS staged_files)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not in the staged install tree: ${file}")
  endif()
endforeach()
set(PROJECT_VERSION "${CPACK_PACKAGE_VERSION}")
set(KC_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
set(KC_VENDOR "${CPACK_PACKAGE_VENDOR}")
# The product code: a name-based UUID (version 5) of the version, under the upgrade code.
set(KC_UPGRADE_CODE 6E1F3B52-8C4D-4A7E-9D2B-3F5A61C0B7D4)
string(UUID KC_PRODUCT_CODE NAMESPACE ${KC_UPGRADE_CODE} NAME "product ${PROJECT_VERSION}" TYPE SHA1 UPPER)
set(work "${CPACK_TOPLEVEL_DIRECTORY}/kc_extra")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(wxs "${work}/kcwrap.wxs")
configure_file("${CPACK_KC_WXS_TEMPLATE}" "${wxs}" @ONLY)
set(msi "${work}/${CPACK_PACKAGE_FILE_NAME}.msi")
# wixl finds the sources by their paths relative to the staged tree.
execute_process(COMMAND "${KC_WIXL}" -a x64 -o "${msi}" "${wxs}" WORKING_DIRECTORY "${staged}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed (${status})")
endif()

# The debug archive: the zip's top folder, the files under bin/ as the programs are in the zip,
# so that both unpacked in one place put each debug file beside its program. The source's time
# on every entry, as in the zip.
set(debug_name "${CPACK_PACKAGE_FILE_NAME}")
set(debug_members)
file(MAKE_DIRECTORY "${work}/${debug_name}/bin")
foreach(file IN LISTS CPACK_KC_DEBUG_FILES)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no debug file ${file}: build the project before packaging it")
  endif()
  get_filename_component(name "${file}" NAME)
  file(COPY_FILE "${file}" "${work}/${debug_name}/bin/${name}")
  list(APPEND debug_members "${debug_name}/bin/${name}")
endforeach()
list(SORT debug_members)
execute_process(COMMAND touch -h -d "@${CPACK_KC_SOURCE_DATE_EPOCH}" ${debug_members} WORKING_DIRECTORY "${work}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not set the debug files' times (${status})")
endif()
set(debug_zip "${work}/${CPACK_PACKAGE_FILE_NAME}-debug.zip")
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CPACK_KC_SOURCE_DATE_EPOCH}
                        ${CMAKE_COMMAND} -E tar cf "${debug_zip}" --format=zip ${debug_members}
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not pack the debug archive (${status})")
endif()

foreach(package "${msi}" "${debug_zip}")
  get_filename_component(name "${package}" NAME)
  file(COPY_FILE "${package}" "${CPACK_PACKAGE_DIRECTORY}/${name}")
  list(APPEND CPACK_PACKAGE_FILES "${CPACK_PACKAGE_DIRECTORY}/${name}")
  message(STATUS "- package: ${CPACK_PACKAGE_DIRECTORY}/${name} generated.")
endforeach()
