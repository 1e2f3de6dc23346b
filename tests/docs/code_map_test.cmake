# The code map follows the tree: every file of src/ is named in
# docs/code-map.md, and every path the map names is there.
#
#   cmake -DLORVANE_SOURCE_DIR=<top of the tree> -P tests/docs/code_map_test.cmake
#
# A path is a word in backquotes with a slash in it, from the top of the
# tree: `src/main.cpp`, a folder as `tests/unit/`, and `src/link/tty_line.*`
# for the files of that name with any extension.
cmake_minimum_required(VERSION 3.20)

if(NOT LORVANE_SOURCE_DIR)
  message(FATAL_ERROR "LORVANE_SOURCE_DIR is not set")
endif()
set(root ${LORVANE_SOURCE_DIR})
set(map ${root}/docs/code-map.md)
if(NOT EXISTS ${map})
  message(FATAL_ERROR "no code map at ${map}")
endif()

file(READ ${map} text)
string(REGEX MATCHALL "`[^`\n]+`" quoted "${text}")

set(named)
set(missing_paths)
foreach(word IN LISTS quoted)
  string(REGEX REPLACE "^`(.*)`$" "\\1" word "${word}")
  if(NOT word MATCHES "^[A-Za-z0-9_.*-]+(/[A-Za-z0-9_.*-]*)+$")
    continue()  # a name of the code, a command, a system path
  endif()
  if(word MATCHES "/$")
    if(NOT IS_DIRECTORY ${root}/${word})
      list(APPEND missing_paths ${word})
    endif()
  elseif(word MATCHES "\\*")
    file(GLOB found RELATIVE ${root} ${root}/${word})
    if(found)
      list(APPEND named ${found})
    else()
      list(APPEND missing_paths ${word})
    endif()
  elseif(EXISTS ${root}/${word})
    list(APPEND named ${word})
  else()
    list(APPEND missing_paths ${word})
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE ${root} ${root}/src/*)
set(unnamed)
foreach(source IN LISTS sources)
  if(NOT source IN_LIST named)
    list(APPEND unnamed ${source})
  endif()
endforeach()

set(faults "")
if(unnamed)
  list(REMOVE_DUPLICATES unnamed)
  list(JOIN unnamed "\n  " unnamed_text)
  string(APPEND faults "files of src/ that docs/code-map.md does not name:\n  ${unnamed_text}\n")
endif()
if(missing_paths)
  list(REMOVE_DUPLICATES missing_paths)
  list(JOIN missing_paths "\n  " missing_text)
  string(APPEND faults "paths in docs/code-map.md that are not in the tree:\n  ${missing_text}\n")
endif()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
list(LENGTH sources count)
message(STATUS "docs/code-map.md names all ${count} files of src/")
