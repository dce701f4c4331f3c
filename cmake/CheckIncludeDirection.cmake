# Holds every source under SOURCE_DIR to the one-way dependencies the build declares.
#   cmake -DSOURCE_DIR=<backend/src> -DRULES=<build>/include-direction-rules.cmake -P this file
# RULES (written by backend/CMakeLists.txt) lists the library folders (HW_FOLDERS), for each the
# folders it may include (HW_ALLOWED_<folder>: what its library links, followed through), and
# the outside headers some folders must not include (HW_FORBID_<i>_*). A file may include its
# own folder's headers and those of the folders its library reaches; nothing else of ours.
# Fails naming every offending line.
cmake_minimum_required(VERSION 3.22)
include(${RULES})

file(GLOB_RECURSE _files ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
list(SORT _files)
set(_problems "")
set(_checked 0)
foreach(_file ${_files})
  file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_file})
  string(REGEX MATCH "^[^/]+" _folder "${_rel}")
  if(NOT _rel MATCHES "/" OR NOT _folder IN_LIST HW_FOLDERS)
    list(APPEND _problems "src/${_rel}: not in the folder of a library (hushwarden_library)")
    continue()
  endif()
  math(EXPR _checked "${_checked} + 1")
  file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include")
  foreach(_line ${_lines})
    if(NOT _line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(_inc "${CMAKE_MATCH_1}")
    string(REGEX MATCH "^[^/]+" _top "${_inc}")
    if(_inc MATCHES "/" AND _top IN_LIST HW_FOLDERS AND NOT _top STREQUAL _folder
       AND NOT _top IN_LIST HW_ALLOWED_${_folder})
      string(REPLACE ";" " " _allowed "${_folder};${HW_ALLOWED_${_folder}}")
      list(APPEND _problems "src/${_rel}: includes ${_inc}, but ${_folder} may include only: ${_allowed}")
    endif()
    if(HW_FORBID_COUNT GREATER 0)
      math(EXPR _last "${HW_FORBID_COUNT} - 1")
      foreach(_i RANGE ${_last})
        if(_folder IN_LIST HW_FORBID_${_i}_FOLDERS AND _inc MATCHES "${HW_FORBID_${_i}_REGEX}")
          list(APPEND _problems "src/${_rel}: includes ${_inc}: ${HW_FORBID_${_i}_WHY}")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

if(_problems)
  list(LENGTH _problems _count)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "include direction: ${_count} include(s) against the dependency direction:\n  ${_text}")
endif()
message(STATUS "include direction: ${_checked} files follow the dependency direction")
