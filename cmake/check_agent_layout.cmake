# check_agent_layout.cmake: the agent's floors, read from its includes. Run by CTest with
# -DSOURCE_DIR=<native/agent/src>. Fails, naming each offending line, when
# - a source outside the start (runtime/ and main.cpp) includes runtime/;
# - a source outside the start and the gateway itself includes the gateway (gateway/): the
#   subsystems meet it through the ports;
# - the listener (listener/) includes a surface or subsystem: only the ports and the floors below
#   them;
# - the core the surfaces share (event_hub/, event_pump/, task_events/) includes a surface, the
#   listener or the ports above it;
# - a port (ports/) includes anything of the agent but other ports and the lowest floor;
# - a folder of the lowest floor includes any folder of the agent but itself and those before it in
#   the floor's order: program/, state/, platform/, hotkey/, logging/, sound/, daemon_client/,
#   supervisor/, lifecycle/ (lowest first).
# Includes of the libraries (base/, async/, protocol/, …) are not folders of the agent and pass.
cmake_policy(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
# Lowest first: the version and launch records; the data paths and durable files; the system's
# facilities and the hotkeys; the log and the texts; the sounds; the engine daemon's client, its
# supervisor and the full quit that uses both.
set(lowest_floor program state platform hotkey logging sound daemon_client supervisor lifecycle)
set(core_floor event_hub event_pump task_events)
set(ports_may ports ${lowest_floor})
set(listener_may listener ports ${core_floor} ${lowest_floor})

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(upward "")
foreach(source ${sources})
  if(source MATCHES "^runtime/" OR source STREQUAL "main.cpp")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" floor "${source}")
  # On the lowest floor a folder may include itself and the folders below it.
  list(FIND lowest_floor "${floor}" rank)
  if(rank GREATER_EQUAL 0)
    math(EXPR below "${rank} + 1")
    list(SUBLIST lowest_floor 0 ${below} lowest_may)
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX MATCH "^#include \"([^/\"]+)/" _ "${line}")
    set(target "${CMAKE_MATCH_1}")
    # Only folders of the agent are floors; a library include has no folder of that name here.
    if(target STREQUAL "" OR NOT IS_DIRECTORY ${SOURCE_DIR}/${target})
      continue()
    endif()
    if(target STREQUAL "runtime")
      list(APPEND upward "${source}: ${line}")
    elseif(target STREQUAL "gateway" AND NOT floor STREQUAL "gateway")
      list(APPEND upward "${source}: ${line}")
    elseif(floor STREQUAL "ports" AND NOT target IN_LIST ports_may)
      list(APPEND upward "${source}: ${line}")
    elseif(floor STREQUAL "listener" AND NOT target IN_LIST listener_may)
      list(APPEND upward "${source}: ${line}")
    elseif(floor IN_LIST core_floor AND target MATCHES "^(gateway|listener|ports|shell|server_mode|nmh)$")
      list(APPEND upward "${source}: ${line}")
    elseif(rank GREATER_EQUAL 0 AND NOT target IN_LIST lowest_may)
      list(APPEND upward "${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "includes that run back up the agent's floors:\n  ${text}")
endif()
