# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CPACK_KC_INSTALL_PREFIX}")
endif()
# The packages' time (see packaging.cmake), also for cpack's own archives (the times of a .deb's
# members, the gzip headers); one given to cpack itself wins.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CPACK_KC_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KC_SOURCE_DATE_EPOCH}")
endif()
