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
set(KCWRAP_PACKAGE_CONTACT "kcwrap maintainers <kcwrap@localhost>" CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME kcwrap)
set(CPACK_PACKAGE_VENDOR "${KC_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${KCWRAP_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KC_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A PKCS #11 module that loads the real token module and passes every call on to it, adding login\nthrough a PIN pad or a PIN dialog, a session that keeps the login alive, a certificate privacy\npolicy and shared slot-event waits.")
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
  # kcwrap-info beside the DLL, where it looks for the wrapper.
  install(TARGETS kcwrap-info RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Not stripped: the packages carry the DLL as built, so one signed before packaging stays signed.
  set(CPACK_GENERATOR ZIP External)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/make_msi.cmake)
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
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS p11-kit)
  # The .deb installs under the configured prefix, where its module file points.
  set(CPACK_KC_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)
endif()

include(CPack)
