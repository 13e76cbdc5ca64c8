# check_agent_layout.cmake: the agent's floors, read from its includes. Run by CTest with
# -DSOURCE_DIR=<native/agent/src>. Fails, naming each offending line, when a source outside the
# start (runtime/ and main.cpp) includes runtime/, or when the core the surfaces share (event_hub/,
# event_pump/, task_events/) includes a surface or the shared service seams above it.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(upward "")
foreach(source ${sources})
  if(source MATCHES "^runtime/" OR source STREQUAL "main.cpp")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"")
  foreach(line ${includes})
    if(line MATCHES "^#include \"runtime/")
      list(APPEND upward "${source}: ${line}")
    endif()
    if(source MATCHES "^(event_hub|event_pump|task_events)/" AND
       line MATCHES "^#include \"(gateway|shell|server_mode|nmh|services)/")
      list(APPEND upward "${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "includes that run back up the agent's floors:\n  ${text}")
endif()
