# The names of the 68 entries, read from their one table (src/wrapper/pkcs11_functions.inc), and
# the export lists made from them: a .def file for Windows, a version script for Linux.

get_filename_component(KC_ENTRY_TABLE ${CMAKE_CURRENT_LIST_DIR}/../src/wrapper/pkcs11_functions.inc ABSOLUTE)

# kc_read_entry_names(<variable>): the entry names in table order; the configure step runs
# again when the table changes.
function(kc_read_entry_names out_var)
  file(STRINGS ${KC_ENTRY_TABLE} lines REGEX "^KC_(FUNCTION|FORWARD)\\(C_[A-Za-z]+,")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^KC_(FUNCTION|FORWARD)\\((C_[A-Za-z]+),.*" "\\2" entry_name "${line}")
    list(APPEND names ${entry_name})
  endforeach()
  list(LENGTH names count)
  if(NOT count EQUAL 68)
    message(FATAL_ERROR "expected 68 entries in ${KC_ENTRY_TABLE}, found ${count}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KC_ENTRY_TABLE})
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# kc_write_export_list(<path without extension> [LIBRARY <file name>] NAMES <names...>): writes
# <path>.def (Windows) or <path>.map (elsewhere) exporting exactly the names. The file is
# rewritten only when its text changes, so a new configure step relinks nothing.
function(kc_write_export_list path)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY" "NAMES")
  if(WIN32)
    set(text "")
    if(arg_LIBRARY)
      string(APPEND text "LIBRARY ${arg_LIBRARY}\n")
    endif()
    string(APPEND text "EXPORTS\n")
    foreach(entry_name IN LISTS arg_NAMES)
      string(APPEND text "  ${entry_name}\n")
    endforeach()
    set(file ${path}.def)
  else()
    set(text "{\n  global:\n")
    foreach(entry_name IN LISTS arg_NAMES)
      string(APPEND text "    ${entry_name};\n")
    endforeach()
    string(APPEND text "  local:\n    *;\n};\n")
    set(file ${path}.map)
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()
