# Fails when a library includes one that is not below it in the declared order, or defines members
# of a class that another library declares. Run as
#   cmake -DROOT=<source folder> -P CheckLayers.cmake
# A library is a subsystem folder (bridge/<name>, rackmond/<name>) or a library folder inside one
# (bridge/server/websocket); tests, benchmarks, fixtures and fuzz targets may reach any layer.

cmake_minimum_required(VERSION 3.22)

# Each program's libraries from the bottom up, one a line: a library may include only those listed
# before it within its own program (the first folder of its path). A new library goes in here
# where it belongs; a folder missing from the list fails the check. (-DLAYERS=… replaces the list,
# for the check's own test.)
if(NOT DEFINED LAYERS)
set(LAYERS
  bridge/session/core
  bridge/session/engines
  bridge/session/plugins
  bridge/session/library
  bridge/session         # the session library's tests and benchmarks: its libraries are the folders above
  bridge/base
  bridge/server/websocket
  bridge/server
  bridge/shell
  bridge/main           # the program's entry, above every library
  rackmond/base
  rackmond/dsp
  rackmond/limiter
  rackmond/studio
  rackmond/host/core
  rackmond/host/stages
  rackmond/host/track
  rackmond/host/master
  rackmond/host/device
  rackmond/host/insert
  rackmond/host/protocol
  rackmond/host/entry
  rackmond/host          # the engine's tests and benchmarks: its libraries are the folders above
)
endif()

set(failures "")
# Each folder right inside a program's folder is a library (or holds only tests and fixtures).
foreach(program bridge rackmond)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/${program}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${ROOT}/${child} AND NOT child IN_LIST LAYERS AND NOT child MATCHES "/(tests|benchmarks|fixtures|fuzz)$")
      list(APPEND failures "${child} is not in LAYERS: add it where it belongs")
    endif()
  endforeach()
endforeach()
foreach(layer ${LAYERS})
  if(NOT IS_DIRECTORY ${ROOT}/${layer})
    list(APPEND failures "${layer} is in LAYERS but is no folder: take it out")
  endif()
endforeach()

# A library's own sources are those inside its folder, in subfolders too, less the tests, benchmarks,
# fixtures and fuzz targets and what a library listed inside it holds.
foreach(folder ${LAYERS})
  file(GLOB_RECURSE sources RELATIVE ${ROOT}/${folder} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(^|/)(tests|benchmarks|fixtures|fuzz)/")
  foreach(inner ${LAYERS})
    if(inner MATCHES "^${folder}/")
      string(LENGTH "${folder}/" skip)
      string(SUBSTRING "${inner}/" ${skip} -1 inside)
      list(FILTER sources EXCLUDE REGEX "^${inside}")
    endif()
  endforeach()
  set(sources_of_${folder} ${sources})
  # The classes it declares: a class or struct at the start of a line that is not only named.
  string(REGEX REPLACE "/.*" "" program "${folder}")
  foreach(source ${sources})
    file(STRINGS ${ROOT}/${folder}/${source} declarations REGEX "^(class|struct) [A-Za-z_][A-Za-z0-9_]*([^;]*)?$")
    foreach(line ${declarations})
      string(REGEX REPLACE "^(class|struct) ([A-Za-z_][A-Za-z0-9_]*).*" "\\2" name "${line}")
      list(APPEND declared_${program}_${name} ${folder})
    endforeach()
  endforeach()
endforeach()

foreach(folder ${LAYERS})
  list(FIND LAYERS ${folder} rank)
  string(REGEX REPLACE "/.*" "" program "${folder}")
  set(sources ${sources_of_${folder}})
  foreach(source ${sources})
    # A member definition starts a line (a comment line starts with / or *): Name::member (, and
    # the outermost class of the name's qualifiers (namespaces are no classes) owns it.
    file(STRINGS ${ROOT}/${folder}/${source} definitions REGEX "^[^ /*#].*[A-Za-z0-9_]::~?[A-Za-z_][A-Za-z0-9_]* ?\\(")
    foreach(line ${definitions})
      string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*::)+~?[A-Za-z_][A-Za-z0-9_]* ?\\(" member "${line}")
      string(REGEX REPLACE "::[^:]*$" "" qualifiers "${member}")
      string(REPLACE "::" ";" qualifiers "${qualifiers}")
      foreach(name ${qualifiers})
        if(DEFINED declared_${program}_${name})
          if(NOT folder IN_LIST declared_${program}_${name})
            list(JOIN declared_${program}_${name} " and " owner)
            list(APPEND failures "${folder}/${source} defines members of ${name}, which ${owner} declares (${line})")
          endif()
          break()
        endif()
      endforeach()
    endforeach()
    file(STRINGS ${ROOT}/${folder}/${source} includes REGEX "^#include \"(bridge|rackmond)/[a-z_]+/")
    foreach(line ${includes})
      # The innermost library folder that holds the included file.
      string(REGEX REPLACE "^#include \"([^\"]*)/[^/\"]*\".*" "\\1" target "${line}")
      while(NOT target IN_LIST LAYERS AND target MATCHES "/")
        string(REGEX REPLACE "/[^/]*$" "" target "${target}")
      endwhile()
      if(target STREQUAL folder OR NOT target IN_LIST LAYERS)
        continue()
      endif()
      list(FIND LAYERS ${target} target_rank)
      string(REGEX REPLACE "/.*" "" target_program "${target}")
      if(NOT target_program STREQUAL program OR target_rank GREATER rank)
        list(APPEND failures "${folder} includes ${target}, which is not below it (${folder}/${source}: ${line})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(REMOVE_DUPLICATES failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Library layers:\n  ${text}")
endif()
list(JOIN LAYERS ", " text)
message(STATUS "Every library includes only those listed before it and defines members only of its own classes: ${text}")
