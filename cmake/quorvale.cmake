# Shared build settings and helpers for the libraries, programs and test suites.

# g++ 12 reports maybe-uninitialized for values moved through coroutine frames (optional,
# variant) where no path reads them uninitialised; the warning is off until a compiler fixes it.
# Designated initialisers that leave members to their defaults are the house style, so the
# missing-field-initializers warning of -Wextra is off as well.
set(QUORVALE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUORVALE_WARNINGS -Wno-maybe-uninitialized)
endif()

# g++ 12 flags Asio's coroutine frames once they grow large, where it inlines a frame's allocation
# into the coroutine: the frame's own operator new takes the memory from aligned_alloc and its
# operator delete gives it back to free, the pair Asio declares together, which is correct. The
# targets whose coroutines grow that large (the agent, the device link, the agent's tests) take
# this option instead of a pragma in each file.
set(QUORVALE_COROUTINE_FRAME_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# The undefined-behaviour checks leave out null, alignment, vptr and pointer-overflow: at -O0 they
# instrument every member access, call and iterator step, which doubled the compile time and put
# hundreds of megabytes of check data into each test program (seconds of start-up per test case;
# pointer-overflow alone was most of the agent tests' 76 MB of writable data and a fifth of the
# compile time). The address sanitizer already reports a null dereference with its stack and a
# pointer that strays out of its object when it is used, x86-64 tolerates misaligned loads, and a
# call on a destroyed object is the address sanitizer's use-after-free.
if(QUORVALE_SANITIZE)
  # clang's undefined-behaviour set also checks the type of every call through a function pointer
  # (g++ has no such check); clang 14 cannot assemble that check's data for inline functions, which
  # every object holds, so the sanitizer build keeps the same checks under either compiler.
  set(unchecked null,alignment,vptr,pointer-overflow)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    string(APPEND unchecked ",function")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=${unchecked}
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # clang also instruments every function for a check of stack frames used after return that is
  # off unless ASAN_OPTIONS asks for it (and g++ 12 has none): left out, it saves a twentieth of
  # the compile. Each address check is a call into the runtime rather than the check written out
  # at every load and store: the same checks, and the optimised batches, whose optimiser worked
  # through every written-out check, compile in a fifth to a quarter less time (the agent's seven
  # optimised sources 201 s of CPU against 158 s, the codec's 107 s against 77 s; the unoptimised
  # batches the same either way); the test suite took no more CPU on two cores.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-address-use-after-return=never -fsanitize-address-outline-instrumentation)
  endif()
  add_link_options(-fsanitize=address,undefined -fno-sanitize=${unchecked})
  add_compile_definitions(QUORVALE_SANITIZED=1)
  # The check data of a test program is millions of pointers: linked position-independent, the
  # loader relocates every one of them when the program starts, which took more than half of a
  # test case's start-up (each test case is a process of its own). Linked at a fixed address they
  # are resolved once by the linker. The shipped build stays position-independent.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  # The leak check at exit scans the writable data of every loaded module, and the shared
  # undefined-behaviour runtime brings megabytes of zeroed data of its own: linked into the program,
  # the runtimes cost a test process about 40% less time and 1,500 fewer page faults from start to
  # exit, with the same checks. Every test case, and every agent, engine and stand-in the
  # whole-process tests start, is a process of its own.
  # (clang links its sanitizer runtimes into the program by default.)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_link_options(-static-libasan -static-libubsan)
  endif()
endif()

# Unity builds: the sources of a target are compiled a batch at a time, so the headers they share
# (Asio, the codec, GoogleTest) are parsed and their templates instantiated and emitted once per
# batch instead of once per file. Names a source keeps to itself (helpers in an anonymous namespace,
# test fixtures) must therefore be unique within its target.
# Every batch emits its own copy of each template and inline function it uses: with batches of
# eight, a third to a half of the code of the codec, agent and test objects was such a copy. g++'s
# unoptimised builds take batches of 32, which emit far fewer
# copies: for the agent's own targets, which hold the most coroutine code, 32 instead of 15 took a
# sixth less time to compile, at up to 6.8 GB for one batch instead of 4.5 GB. clang needs far less
# memory for a batch than g++ (the codec's library: 2.0 GB; g++'s batches of that size 3.4 to 4.3 GB), so its unoptimised
# builds take batches of 128: the agent's tests compiled as one batch of 173 sources in 198 s at
# 6.1 GB, against 396 s for three batches of 58, and the agent's library as two in 319 s (5.0 and
# 2.6 GB) against 363 s for eight. Optimised builds keep batches of eight, which spread over more
# cores and whose memory at -O2 was never measured in larger batches.
option(QUORVALE_UNITY "Compile each target's sources in batches" ON)
set(CMAKE_UNITY_BUILD ${QUORVALE_UNITY})
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUORVALE_UNITY_BATCH_DEFAULT 128)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QUORVALE_UNITY_BATCH_DEFAULT 32)
else()
  set(QUORVALE_UNITY_BATCH_DEFAULT 8)
endif()
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUORVALE_UNITY_BATCH_DEFAULT} CACHE STRING "Sources per unity batch")
if(QUORVALE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ takes a batch's sources for headers and reports coroutine frames that hold types of an
  # anonymous namespace; in a batch those types are still private to the one object file.
  list(APPEND QUORVALE_WARNINGS -Wno-subobject-linkage)
endif()

# The batch size is the aim, not a cap: a target's sources are split into as many batches as hold
# the aim whole, evenly. A batch's fixed part (its headers, GoogleTest's and Asio's code emitted
# again) is paid per batch whatever it holds: the agent's tests took five batches of 32 and one of
# 10, the codec two batches whose second emitted again a fifth of what the first did. A target of
# fewer than twice the aim is one batch; a large one grows its batches by at most a fraction.
# A target may name a larger aim for the unoptimised builds (see quorvale_test's DEBUG_BATCH); an
# aim below the build's own is not taken. The target keeps it when its sources change later.
function(quorvale_unity_batches name)
  if(NOT QUORVALE_UNITY)
    return()
  endif()
  set(aim ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(ARGC GREATER 1)
    set_target_properties(${name} PROPERTIES QUORVALE_DEBUG_BATCH ${ARGV1})
  endif()
  get_target_property(debug_aim ${name} QUORVALE_DEBUG_BATCH)
  if(debug_aim AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND debug_aim GREATER aim)
    set(aim ${debug_aim})
  endif()
  get_target_property(sources ${name} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources source_count)
  math(EXPR batches "${source_count} / ${aim}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR batch_size "(${source_count} + ${batches} - 1) / ${batches}")
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch_size})
endfunction()

# g++ collects its garbage whenever its heap grows by a fraction of a small floor, which costs
# about a tenth of the time of a unit full of templates; a larger floor trades memory for it.
# Past the floor, a collection waits until the heap has tripled: a batch of 32 sources peaked at
# 4.3 GB when it waited for five times the heap, and at 3.4 GB this way in about the same time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=200 --param=ggc-min-heapsize=1048576)
endif()

# mold links the test programs in a fraction of the time of the default linker.
find_program(QUORVALE_MOLD mold)
if(QUORVALE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# The static libraries are only ever linked inside the build tree: thin archives name their objects
# instead of copying them (the agent's core, 630 MB in the sanitizer build, took 27 s to archive).
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Keep Asio from pulling in its deprecated interfaces; coroutines are the only style used.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
# Asio's and Beast's non-template code is compiled once, in quorvale_boost_net, which every target
# that includes them links: header-only, each unity batch compiled and emitted its own copy.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# Precompiled third-party headers, in sets that a target names with PCH <set>...: STD for the
# standard library, JSON for Boost.JSON and fmt, ASIO for the coroutine side of Asio, TEST for
# GoogleTest and GoogleMock. Each target compiles its own once; only headers that change with a
# system update belong here, never the project's own.
option(QUORVALE_PCH "Precompile the heavy third-party headers" ON)
set(QUORVALE_PCH_STD <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <system_error> <thread> <utility> <variant>
    <vector>)
set(QUORVALE_PCH_JSON <boost/json/value.hpp> <boost/json/object.hpp> <boost/json/parse.hpp>
    <boost/json/serialize.hpp> <fmt/format.h>)
set(QUORVALE_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/post.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/cancellation_signal.hpp>
    <boost/asio/bind_cancellation_slot.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(QUORVALE_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# A unity batch parses its headers once whatever happens, and loading a precompiled header costs
# about as much as parsing what one batch needs: the one batch of quorvale_api took 77 s of CPU
# without its header and 90 s with it, plus 27 s to precompile it, while a batch of the agent's
# core saves 13 s with its own. A target of one or two batches precompiles nothing.
function(quorvale_precompile name)
  if(NOT QUORVALE_PCH)
    return()
  endif()
  if(QUORVALE_UNITY)
    get_target_property(sources ${name} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources source_count)
    get_target_property(batch_size ${name} UNITY_BUILD_BATCH_SIZE)
    math(EXPR batches "(${source_count} + ${batch_size} - 1) / ${batch_size}")
    if(batches LESS_EQUAL 2)
      return()
    endif()
  endif()
  set(headers)
  foreach(set_name ${ARGN})
    list(APPEND headers ${QUORVALE_PCH_${set_name}})
  endforeach()
  if(headers)
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
endfunction()

# quorvale_library(<name> SOURCES ... DEPS ... [PCH <set>...])
# One static library per folder of native/; its src/ folder is the include root.
function(quorvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  quorvale_unity_batches(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QUORVALE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quorvale_precompile(${name} ${ARG_PCH})
endfunction()

# quorvale_batch_apart(<target> <part> SOURCES ... [COMPILE_OPTIONS ...] [COMPILE_DEFINITIONS ...])
# Sources of a library that need options or definitions of their own leave the target's batches
# for one batch of their own (an object library whose objects the target archives), built with the
# target's include folders, definitions, options and dependencies plus the ones given. Compiled one
# by one, each of them parsed its headers and instantiated and optimised the Asio, Beast and codec
# templates they share again: the agent's seven optimised sources took 315 s of CPU apart and 223 s
# as one batch, at 2.2 GB.
function(quorvale_batch_apart target part)
  cmake_parse_arguments(ARG "" "" "SOURCES;COMPILE_OPTIONS;COMPILE_DEFINITIONS" ${ARGN})
  set(apart)
  foreach(source ${ARG_SOURCES})
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND apart "${source}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  set(kept)
  foreach(source ${sources})
    get_filename_component(path "${source}" ABSOLUTE)
    if(NOT path IN_LIST apart)
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  quorvale_unity_batches(${target})

  set(name ${target}_${part})
  add_library(${name} OBJECT ${apart})
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(values ${target} ${property})
    if(values)
      set_property(TARGET ${name} APPEND PROPERTY ${property} ${values})
    endif()
  endforeach()
  get_target_property(deps ${target} LINK_LIBRARIES)
  if(deps)
    target_link_libraries(${name} PRIVATE ${deps})
  endif()
  target_compile_options(${name} PRIVATE ${ARG_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${ARG_COMPILE_DEFINITIONS})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${name}>)
endfunction()

# quorvale_test(<name> SOURCES ... DEPS ... [LABEL <label>] [PCH <set>...] [DEBUG_BATCH <aim>])
# A GoogleTest suite; CTest learns its cases when it runs, not at build time. Every case carries
# the label "unit" unless the suite names another (the whole-process suite is "e2e"). DEBUG_BATCH
# is the unity aim of the unoptimised builds for a suite whose batches share most of their code.
function(quorvale_test name)
  cmake_parse_arguments(ARG "" "LABEL;DEBUG_BATCH" "SOURCES;DEPS;PCH" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quorvale_unity_batches(${name} ${ARG_DEBUG_BATCH})
  target_compile_options(${name} PRIVATE ${QUORVALE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(TARGET quorvale_sanitized_test_start)
    target_link_libraries(${name} PRIVATE quorvale_sanitized_test_start)
  endif()
  quorvale_precompile(${name} ${ARG_PCH})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                                  LABELS ${ARG_LABEL})
endfunction()

# quorvale_link_cxx_runtime_inside(<target>): links the C++ runtime and the C++ libraries into the
# program instead of loading their shared libraries (of those an idle agent kept 2.7 MB resident,
# libstdc++ 1.5 MB, mostly its symbol tables and the neighbours of the few functions called; the
# link keeps only the code called). Each static archive is named ahead of its shared library, which
# lld then passes over and --as-needed drops from the program's needs; fmt exists only shared, so
# its compiled part comes from fmt_runtime.cpp. One shared library that needs libstdc++ would load
# the runtime a second time, so the function does nothing unless every archive is installed. The
# panic hook cannot interpose __cxa_throw on a runtime inside the program, so the link renames
# every throw to the hook's __wrap___cxa_throw instead.
set(QUORVALE_CXX_LIBRARIES_INSIDE "")
foreach(archive boost_json boost_container boost_url re2)
  find_library(QUORVALE_STATIC_${archive} lib${archive}.a)
  list(APPEND QUORVALE_CXX_LIBRARIES_INSIDE ${QUORVALE_STATIC_${archive}})
endforeach()
function(quorvale_link_cxx_runtime_inside target)
  if(QUORVALE_CXX_LIBRARIES_INSIDE MATCHES "NOTFOUND")
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fmt_runtime.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/fmt_runtime.cpp TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PRIVATE ${QUORVALE_CXX_LIBRARIES_INSIDE})
  target_link_options(${target} PRIVATE -static-libstdc++ LINKER:--as-needed LINKER:--wrap=__cxa_throw)
endfunction()

# quorvale_executable(<name> SOURCES ... DEPS ... [PCH <set>...])
# A program; outside the sanitizer build every allocation goes through mimalloc.
function(quorvale_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorvale_unity_batches(${name})
  target_compile_options(${name} PRIVATE ${QUORVALE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  quorvale_precompile(${name} ${ARG_PCH})
endfunction()
