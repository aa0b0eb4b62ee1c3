# Hardening of everything the project builds, in every build type and with GCC or Clang, so a
# user's plain build gets it as the presets do. tests/package/hardening.sh checks the result in
# the built binaries.
if(WIN32)
  # The guard and the failure handler are the product's own (src/platform/stack_guard_win32.cpp):
  # those of libssp would make the DLL import ADVAPI32.dll. A program of the tests that does not
  # link them gets libssp's, statically, as the link adds that library with the flag.
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong)
  # No time stamp in the PE header: two builds of one commit give the same bytes.
  add_link_options(LINKER:--no-insert-timestamp)
else()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection=full)
  # Fortified string and memory calls need the optimiser's object sizes: only where it runs. The
  # sanitizers check those accesses themselves and do not see through the fortified variants.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
  # The code is fit for a shadow stack (it never rewrites return addresses), but the C library's
  # start files of some systems (Debian 12) carry no such note, and without it on every input the
  # linker leaves it off the output: it is set here. Indirect branch tracking is not claimed the
  # same way, since those start files' _init has no endbr64.
  add_link_options(LINKER:-z,shstk)
endif()

# Paths of the source and build folders stay out of the binaries (debug information, __FILE__),
# so that builds in two folders give the same bytes.
# The build folder's map comes last, so that it wins where that folder is inside the sources.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
