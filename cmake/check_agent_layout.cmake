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
# - the lowest floor (state/, daemon_client/, supervisor/, lifecycle/, platform/, power/, sound/,
#   logging/) includes the ports, the listener or the gateway.
# Includes of the libraries (base/, async/, protocol/, …) are not folders of the agent and pass.
cmake_policy(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
set(lowest_floor state daemon_client supervisor lifecycle platform power sound logging)
set(core_floor event_hub event_pump task_events)
set(ports_may ports ${lowest_floor})
set(listener_may listener ports ${core_floor} ${lowest_floor})
list(JOIN lowest_floor "|" lowest_pattern)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(upward "")
foreach(source ${sources})
  if(source MATCHES "^runtime/" OR source STREQUAL "main.cpp")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" floor "${source}")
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
    elseif(floor MATCHES "^(${lowest_pattern})$" AND target MATCHES "^(ports|listener|gateway)$")
      list(APPEND upward "${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "includes that run back up the agent's floors:\n  ${text}")
endif()
