# Dependencies point down, header-only ones too: every quoted #include of a
# library's sources and headers names a header of the library itself or of
# one it links, directly or through those (its declared dependencies, as
# lumo_write_layer_manifest wrote them down).
#
#   cmake -DMANIFEST=<build>/lumo_layers.cmake -P cmake/check_layers.cmake
#
# Whose header is whose: a header a library names (HEADERS of lumo_library,
# lumo_header_library) is that library's; else the library with a source of
# the same name beside it (x.cpp, or one per platform: x_linux.cpp,
# x_win32.cpp, x_posix.cpp, x_unix.cpp); else the one library with sources
# in the header's folder. An include that names a header no library owns is
# an error too: where it belongs must be said before it can be checked.
# Includes that are no file under the roots (generated headers, third-party
# ones in quotes) are not the project's layers and are left alone.
#
# Fails (FATAL_ERROR) with one line per offending include.
cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "check_layers: give -DMANIFEST=<file> (from lumo_write_layer_manifest)")
endif()
include("${MANIFEST}")

# Paths in messages are shown from the first root's parent (the project).
list(GET LUMO_LAYER_ROOTS 0 first_root)
get_filename_component(shown_from "${first_root}" DIRECTORY)

function(key_of out path)
  string(MD5 key "${path}")
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

set(problems "")

# Owners: named headers first, then sources' namesakes, then folders.
foreach(lib IN LISTS LUMO_LAYER_LIBRARIES)
  foreach(header IN LISTS LUMO_LAYER_${lib}_HEADERS)
    key_of(key "${header}")
    if(DEFINED owner_${key} AND NOT owner_${key} STREQUAL lib)
      list(APPEND problems "${header}: named by both ${owner_${key}} and ${lib}")
    endif()
    set(owner_${key} ${lib})
  endforeach()
endforeach()
foreach(lib IN LISTS LUMO_LAYER_LIBRARIES)
  foreach(source IN LISTS LUMO_LAYER_${lib}_SOURCES)
    get_filename_component(dir "${source}" DIRECTORY)
    get_filename_component(stem "${source}" NAME_WLE)
    key_of(dir_key "${dir}")
    list(APPEND folder_libraries_${dir_key} ${lib})
    list(REMOVE_DUPLICATES folder_libraries_${dir_key})
    set(namesakes "${dir}/${stem}.h")
    if(stem MATCHES "^(.+)_(linux|win32|posix|unix)$")
      list(APPEND namesakes "${dir}/${CMAKE_MATCH_1}.h")
    endif()
    foreach(header IN LISTS namesakes)
      key_of(key "${header}")
      if(EXISTS "${header}" AND NOT DEFINED owner_${key})
        set(owner_${key} ${lib})
      endif()
    endforeach()
  endforeach()
endforeach()

# The owner of `header` in `out`, or empty when no library owns it.
function(owner_of out header)
  key_of(key "${header}")
  if(DEFINED owner_${key})
    set(${out} ${owner_${key}} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(dir "${header}" DIRECTORY)
  key_of(dir_key "${dir}")
  list(LENGTH folder_libraries_${dir_key} count)
  if(count EQUAL 1)
    set(${out} ${folder_libraries_${dir_key}} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Every header under the roots, with its owner.
set(all_headers "")
foreach(root IN LISTS LUMO_LAYER_ROOTS)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${root}/*.h")
  list(APPEND all_headers ${found})
endforeach()
foreach(header IN LISTS all_headers)
  owner_of(owner "${header}")
  if(owner)
    list(APPEND owned_${owner} "${header}")
  endif()
endforeach()

set(checked 0)
foreach(lib IN LISTS LUMO_LAYER_LIBRARIES)
  # The library and everything it links, directly or not.
  set(reach ${lib})
  set(queue ${LUMO_LAYER_${lib}_DEPS})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND queue ${LUMO_LAYER_${next}_DEPS})
    endif()
  endwhile()

  foreach(file IN LISTS LUMO_LAYER_${lib}_SOURCES owned_${lib})
    get_filename_component(here "${file}" DIRECTORY)
    file(RELATIVE_PATH shown "${shown_from}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(name "${CMAKE_MATCH_1}")
      set(header "")
      foreach(root IN LISTS LUMO_LAYER_ROOTS here)
        if(NOT header AND EXISTS "${root}/${name}" AND NOT IS_DIRECTORY "${root}/${name}")
          get_filename_component(header "${root}/${name}" ABSOLUTE)
        endif()
      endforeach()
      if(NOT header)
        continue()
      endif()
      math(EXPR checked "${checked} + 1")
      owner_of(owner "${header}")
      if(NOT owner)
        list(APPEND problems
          "${shown}: #include \"${name}\" is a header no library owns (name it in HEADERS of its library)")
      elseif(NOT owner IN_LIST reach)
        list(APPEND problems
          "${shown}: #include \"${name}\" is ${owner}'s, and ${lib} does not depend on ${owner}")
      endif()
    endforeach()
  endforeach()
endforeach()

list(LENGTH LUMO_LAYER_LIBRARIES library_count)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes across layers that the declared dependencies do not allow:\n  ${text}\n")
endif()
message(STATUS "Layers: ${library_count} libraries and programs, ${checked} includes, each within its library's dependencies")
