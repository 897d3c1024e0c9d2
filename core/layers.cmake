# The order of core/src's folders, lowest first: a file may include its own folder and the folders
# before it, never one after it. A new folder must be given its place here.
#
#   cmake -DSRC=<core/src> -P layers.cmake
#
# prints every include that points up (and every folder without a place) and fails when there is one.
cmake_minimum_required(VERSION 3.20)

set(LAYERS
  kit         # Error and Result, channels, clocks, JSON, UTF-8
  wire        # the peer protocol
  discovery   # mDNS
  state       # configuration folder, state files, the log, the event bus
  update      # update check and install, support requests
  pair        # pairing
  input       # input sharing's logic and its X11 side
  transfer    # file sending, set folders, received names
  clipboard   # clipboard contents, back-ends, clip sets
  dragdrop    # drags across the edge
  daemon      # the peer daemon: sessions, roles, and the daemon's side of the features above
  ui          # the interface bridge and the services its commands call
  desk        # remote desks, on the daemon's role handlers
  audio       # sound sharing, on the daemon's and the interface's services
)

if(NOT SRC)
  message(FATAL_ERROR "layers.cmake: SRC (the core/src folder) not given")
endif()
get_filename_component(SRC ${SRC} ABSOLUTE)

file(GLOB entries RELATIVE ${SRC} ${SRC}/*)
set(problems 0)
foreach(folder IN LISTS entries)
  if(IS_DIRECTORY ${SRC}/${folder} AND NOT folder IN_LIST LAYERS)
    message("folder ${folder} has no place in the layer order (core/layers.cmake)")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder ${file})
  list(FIND LAYERS ${folder} own)
  if(own EQUAL -1)
    continue()
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" target ${included})
    list(FIND LAYERS ${target} level)
    if(level GREATER own)
      message("${file} includes ${included}: ${folder} sits below ${target}")
      math(EXPR problems "${problems} + 1")
    endif()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} break(s) of the layer order")
endif()
