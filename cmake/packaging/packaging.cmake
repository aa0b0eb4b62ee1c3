# Installation and packages of kcwrap.
#
# Linux: the shared object in the PKCS #11 module folder of the distribution's layout
# (${CMAKE_INSTALL_LIBDIR}/pkcs11; /usr/lib/<multiarch>/pkcs11 with the prefix /usr on Debian) and a
# p11-kit module file naming it; packages .deb and .tar.gz.
# Windows: kcwrap.dll under bin/ with its version resource; packages .zip and .msi (wixl).
# Both: kcwrap-info, the help desk's program, in the programs' folder (bin/, beside kcwrap.dll).
# The version everywhere is the one of project().

include(GNUInstallDirs)

set(KC_DESCRIPTION "Kelvora Cryptoki Wrapper")
set(KC_VENDOR "Kelvora")
# Packagers set their own: -DKCWRAP_PACKAGE_CONTACT="Name <address>".
set(KCWRAP_PACKAGE_CONTACT "kcwrap developers <kcwrap@example.org>" CACHE STRING "Maintainer named in the packages")

# The time the packages carry (file times, the changelog's date, the MSI's dates): that of the
# commit built, or SOURCE_DATE_EPOCH when it is set, so that one commit gives the same packages
# wherever and whenever it is built. A tree outside git takes its CMakeLists.txt's time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KC_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE KC_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" rev-parse --absolute-git-dir
    OUTPUT_VARIABLE kc_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A new commit or checkout configures again, for its own time.
  if(kc_git_dir AND EXISTS "${kc_git_dir}/logs/HEAD")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kc_git_dir}/logs/HEAD")
  endif()
  if(NOT KC_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CMAKE_SOURCE_DIR}/CMakeLists.txt" KC_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
set(CPACK_KC_SOURCE_DATE_EPOCH "${KC_SOURCE_DATE_EPOCH}")
# Each package's staged files get that time, and their sums go into SHA256SUMS beside them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage_times.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
if(WIN32)
  # The MSI and the debug archive first, so that their sums go into SHA256SUMS too.
  list(PREPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/make_msi.cmake)
endif()

set(CPACK_PACKAGE_NAME kcwrap)
set(CPACK_PACKAGE_VENDOR "${KC_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${KCWRAP_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KC_DESCRIPTION}")
# Lines within Debian's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
  "A PKCS #11 module that loads the real token module and passes every call\non to it, adding login through a PIN pad or a PIN dialog, a session that\nkeeps the login alive, a certificate privacy policy and shared slot-event\nwaits.")
set(CPACK_RESOURCE_FILE_README "${CMAKE_SOURCE_DIR}/README.md")

if(WIN32)
  # The version resource: file and product version from project(), compiled by windres.
  enable_language(RC)
  set(KC_VERSION_PATCH "${PROJECT_VERSION_PATCH}")
  if(KC_VERSION_PATCH STREQUAL "")
    set(KC_VERSION_PATCH 0)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kcwrap.rc.in ${CMAKE_BINARY_DIR}/kcwrap.rc @ONLY)
  target_sources(kcwrap PRIVATE ${CMAKE_BINARY_DIR}/kcwrap.rc)

  # The DLL alone; its import library is of no use to a host, which loads the DLL by path.
  install(TARGETS kcwrap
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_BINDIR})
  # kcwrap-info beside the DLL, where it looks for the wrapper.
  install(TARGETS kcwrap-info RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The DLL and the program are stripped as they are linked, their debug information and symbols
  # kept beside each in NAME.debug, which the stripped file names (.gnu_debuglink, with its CRC),
  # so that a debugger given both finds it. Stripped here, not when packing: the packages carry
  # the files as built, so a DLL signed before packaging stays signed. objcopy stamps the PE
  # header with the time unless SOURCE_DATE_EPOCH is set; 0 keeps it empty, as the link left it.
  foreach(target kcwrap kcwrap-info)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
              ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
              ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
      VERBATIM)
  endforeach()
  # Where they are, for the debug archive (cpack's scripts know no generator expressions).
  get_target_property(kc_dll_dir kcwrap RUNTIME_OUTPUT_DIRECTORY)
  get_target_property(kc_info_dir kcwrap-info RUNTIME_OUTPUT_DIRECTORY)
  set(CPACK_KC_DEBUG_FILES "${kc_dll_dir}/kcwrap.dll.debug" "${kc_info_dir}/kcwrap-info.exe.debug")

  # The zip by cpack; the MSI (wixl) and the debug archive are made from the zip's staged tree
  # after it (make_msi.cmake), not by CPack's External generator, which leaves a description of
  # the build, with its path, beside the packages.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_KC_WXS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/kcwrap.wxs.in)
else()
  install(TARGETS kcwrap LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkcs11)
  # kcwrap-info finds the wrapper from its own folder by the same relative path.
  install(TARGETS kcwrap-info RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The p11-kit module file names the installed library by its full path, so it is right for
  # the prefix given at configure time (the Linux preset's is /usr).
  set(KC_MODULE_FULL_PATH ${CMAKE_INSTALL_FULL_LIBDIR}/pkcs11/libkcwrap.so)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kcwrap.module.in ${CMAKE_BINARY_DIR}/p11-kit/kcwrap.module @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/p11-kit/kcwrap.module DESTINATION ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Debian's machine-readable copyright file, holding the licence's text, and the changelog,
  # compressed as Debian's tools do (gzip -9n: no name, no time in the header).
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE kc_license)
  string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" kc_license_text "${kc_license}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" kc_copyright "${kc_license}")
  set(KC_COPYRIGHT "${CMAKE_MATCH_1}")
  string(STRIP "${kc_license_text}" kc_license_text)
  string(REGEX REPLACE "\n\n" "\n.\n" kc_license_text "${kc_license_text}")
  string(REGEX REPLACE "\n" "\n " KC_LICENSE_TEXT "${kc_license_text}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/doc/copyright @ONLY)
  # string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set.
  set(kc_outer_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${KC_SOURCE_DATE_EPOCH}")
  string(TIMESTAMP KC_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${kc_outer_epoch}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/doc/changelog RESULT_VARIABLE kc_gzip_status)
  if(NOT kc_gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the changelog")
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # kcwrap-info's manual page, compressed the same way at build time.
  set(kc_manual ${CMAKE_BINARY_DIR}/doc/kcwrap-info.1)
  add_custom_command(OUTPUT ${kc_manual}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/src/info/kcwrap-info.1 ${kc_manual}
    COMMAND gzip -9nf ${kc_manual}
    DEPENDS ${CMAKE_SOURCE_DIR}/src/info/kcwrap-info.1
    VERBATIM)
  add_custom_target(kc_manual ALL DEPENDS ${kc_manual}.gz)
  install(FILES ${kc_manual}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS p11-kit)
  # The .deb installs under the configured prefix, where its module file points.
  set(CPACK_KC_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)

include(CPack)
