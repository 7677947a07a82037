# lv_add_tests(<library> <dir> [PREFIX <name>] [ALONE <source>...]
#              [THREADED <source>...]): the GoogleTest programs for the test
# sources in <dir>. Files ending in _test.cpp are labelled "unit", _itest.cpp
# "integration" (they start the loopback homeserver), _e2e.cpp "e2e".
# THREADED names the sources whose cases run threads of our own: their
# programs make up tests-threads, and a tree configured with
# LORVANE_TEST_PROGRAMS=threads (the thread sanitizer's) builds programs of
# these sources only.
#
# Each test source costs far more in the headers it shares with the others
# (the core's client headers, the inline support fixtures) than in its own
# cases, so the sources of one label are batched into programs of up to
# LV_TEST_BATCH sources, compiled as unity TUs of up to LV_TEST_UNITY sources:
# the shared part is paid once per TU and linked once per program. Sources
# are taken in name order, so those of one first word (calls_, groups_, ...)
# sit together, and cut into batches of near-equal size. A program is named
# after the first words of its first and last source: <name>-<first>-<last>_<suffix>.
#
# ALONE sources get a program of their own, <name>-<source>: those whose
# static initialisation changes the process for every case in it (entering a
# network namespace). lv_test_program() tells which program a source is in,
# for the link extras of its cases.
include(GoogleTest)
find_package(GTest REQUIRED)

# The paths a test reads its data from.
function(lv_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    LORVANE_TESTDATA_DIR="${LORVANE_TESTDATA_DIR}"
    LORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# Test code is built for a quick compile: less optimisation and line tables
# only (the libraries under test keep the build type's flags), and the heavy
# headers every test includes are compiled once per test folder.
set(lv_test_pch_headers <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <filesystem>
    <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)
function(lv_test_build_options target)
  # In the fuzz tree: the fuzzer's coverage counters serve no test code, and
  # the instrumented test code compiles in half the time unoptimised (its
  # cases spend their time in the libraries and waiting on servers).
  if(LORVANE_FUZZ)
    target_compile_options(${target} PRIVATE -O0 -fno-sanitize=fuzzer-no-link)
  else()
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1 -g1>)
  endif()
endfunction()

set(LV_TEST_BATCH 16 CACHE STRING "Most test sources one test program is built from")
set(LORVANE_TEST_PROGRAMS all CACHE STRING "Which test programs the tree builds: all, or threads (the THREADED sources only)")
set_property(CACHE LORVANE_TEST_PROGRAMS PROPERTY STRINGS all threads)
# A sanitizer's runtime takes seconds to start a program that loads GTK and
# WebKit, more than most cases run: its trees run each program once, all its
# cases in one process, as one test.
option(LORVANE_TEST_WHOLE_PROGRAMS "One test per test program instead of one per case" OFF)
set(LV_TEST_UNITY 8 CACHE STRING "Most test sources one unity TU of a test program includes")

# lv_test_program(<var> <name> <source>): the test program lv_add_tests made
# <source> (a file name without .cpp) part of, <name> being its PREFIX; empty
# when this tree leaves that source's program out (LORVANE_TEST_PROGRAMS).
function(lv_test_program var prefix src)
  get_property(known GLOBAL PROPERTY "lv_test_program_${prefix}-${src}" SET)
  if(NOT known)
    message(FATAL_ERROR "no test program holds ${src} of ${prefix}")
  endif()
  get_property(exe GLOBAL PROPERTY "lv_test_program_${prefix}-${src}")
  set(${var} "${exe}" PARENT_SCOPE)
endfunction()

# The label of a test source, from the ending of its name.
function(lv_test_label var name)
  if(name MATCHES "_itest$")
    set(${var} integration PARENT_SCOPE)
  elseif(name MATCHES "_e2e$")
    set(${var} e2e PARENT_SCOPE)
  else()
    set(${var} unit PARENT_SCOPE)
  endif()
endfunction()

# Splits the sorted names of one label into the fewest batches of at most
# LV_TEST_BATCH names, of near-equal size: appends to the list named <out>
# one entry per batch, its names joined with ",".
function(lv_test_batches out names)
  set(batches ${${out}})
  list(LENGTH names n)
  if(n GREATER 0)
    math(EXPR parts "(${n} + ${LV_TEST_BATCH} - 1) / ${LV_TEST_BATCH}")
    foreach(i RANGE 1 ${parts})
      # Batch i ends at round(n * i / parts).
      math(EXPR begin "(${n} * (${i} - 1) + ${parts} / 2) / ${parts}")
      math(EXPR size "(${n} * ${i} + ${parts} / 2) / ${parts} - ${begin}")
      list(SUBLIST names ${begin} ${size} part)
      list(JOIN part "," joined)
      list(APPEND batches "${joined}")
    endforeach()
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

function(lv_add_tests lib dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX" "ALONE;THREADED")
  set(prefix "${lib}")
  if(arg_PREFIX)
    set(prefix "${arg_PREFIX}")
  endif()
  set(src_dir "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  file(GLOB sources CONFIGURE_DEPENDS "${src_dir}/*_test.cpp" "${src_dir}/*_itest.cpp" "${src_dir}/*_e2e.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${src_dir}/support/*.cpp")
  foreach(name ${arg_ALONE} ${arg_THREADED})
    if(NOT EXISTS "${src_dir}/${name}.cpp")
      message(FATAL_ERROR "${name} is no test source in ${src_dir}")
    endif()
  endforeach()
  # A source left out of this tree is known, but held by no program.
  if(LORVANE_TEST_PROGRAMS STREQUAL "threads")
    set(kept)
    foreach(src ${sources})
      get_filename_component(name "${src}" NAME_WE)
      if(name IN_LIST arg_THREADED)
        list(APPEND kept "${src}")
      else()
        set_property(GLOBAL PROPERTY "lv_test_program_${prefix}-${name}" "")
      endif()
    endforeach()
    set(sources ${kept})
    if(NOT sources)
      return()
    endif()
  endif()
  # The shared test support is compiled once into a library of its own.
  set(support_lib)
  if(support)
    set(support_lib "${prefix}-test-support")
    add_library(${support_lib} STATIC ${support})
    target_link_libraries(${support_lib} PUBLIC ${lib} GTest::gtest GTest::gmock)
    target_include_directories(${support_lib} PUBLIC "${src_dir}" "${CMAKE_SOURCE_DIR}/testing/cpp")
    lv_test_definitions(${support_lib})
    lv_test_build_options(${support_lib})
    target_precompile_headers(${support_lib} PRIVATE ${lv_test_pch_headers})
  endif()

  # The programs, each "<name>=<source>,<source>...": ALONE sources one
  # each, the rest in batches of one label.
  set(names)
  foreach(src ${sources})
    get_filename_component(name "${src}" NAME_WE)
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(programs)
  set(used)
  foreach(label unit integration e2e)
    set(of_label)
    foreach(name ${names})
      lv_test_label(l ${name})
      if(l STREQUAL label AND NOT name IN_LIST arg_ALONE)
        list(APPEND of_label ${name})
      endif()
    endforeach()
    set(batches)
    lv_test_batches(batches "${of_label}")
    foreach(batch ${batches})
      # <first>-<last>_<suffix>, numbered where two batches would share it.
      string(REPLACE "," ";" members "${batch}")
      list(GET members 0 first)
      list(GET members -1 last)
      string(REGEX REPLACE "_.*" "" w1 "${first}")
      string(REGEX REPLACE "_.*" "" w2 "${last}")
      string(REGEX REPLACE ".*_" "" suffix "${first}")
      set(stem "${w1}")
      if(NOT w1 STREQUAL w2)
        set(stem "${w1}-${w2}")
      endif()
      set(exe "${prefix}-${stem}_${suffix}")
      set(n 1)
      while(exe IN_LIST used)
        math(EXPR n "${n} + 1")
        set(exe "${prefix}-${stem}_${suffix}-${n}")
      endwhile()
      list(APPEND used ${exe})
      list(APPEND programs "${exe}=${batch}")
    endforeach()
  endforeach()
  # After the batches: the first program owns the precompiled header, and
  # an ALONE one may carry definitions (its link extras') the others lack.
  foreach(name ${arg_ALONE})
    if(name IN_LIST names)
      list(APPEND programs "${prefix}-${name}=${name}")
    endif()
  endforeach()

  # Programs and the static support library compile with different
  # position-independence flags, so the programs share a header of their own.
  set(pch_owner)
  foreach(program ${programs})
    string(REGEX REPLACE "=.*" "" exe "${program}")
    string(REGEX REPLACE ".*=" "" batch "${program}")
    string(REPLACE "," ";" members "${batch}")
    list(GET members 0 first)
    lv_test_label(label ${first})
    set(files)
    foreach(name ${members})
      list(APPEND files "${src_dir}/${name}.cpp")
      set_property(GLOBAL PROPERTY "lv_test_program_${prefix}-${name}" ${exe})
    endforeach()
    add_executable(${exe} ${files})
    set_property(GLOBAL APPEND PROPERTY lv_tests_${label} ${exe})
    foreach(name ${members})
      if(name IN_LIST arg_THREADED)
        set_property(GLOBAL APPEND PROPERTY lv_tests_threads ${exe})
        break()
      endif()
    endforeach()
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${LV_TEST_UNITY})
    target_link_libraries(${exe} PRIVATE ${support_lib} ${lib} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    target_include_directories(${exe} PRIVATE "${src_dir}" "${CMAKE_SOURCE_DIR}/testing/cpp")
    lv_test_definitions(${exe})
    lv_test_build_options(${exe})
    if(pch_owner)
      target_precompile_headers(${exe} REUSE_FROM ${pch_owner})
    else()
      target_precompile_headers(${exe} PRIVATE ${lv_test_pch_headers})
      set(pch_owner "${exe}")
    endif()
    # Listing the cases runs the test program; on a loaded machine that can
    # take longer than the default five seconds.
    if(LORVANE_TEST_WHOLE_PROGRAMS)
      add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
      set_tests_properties(${exe} PROPERTIES LABELS ${label})
    else()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label}
                           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
  endforeach()
endfunction()

# lv_add_script_test(<name> <label> <command...>): a test that runs a command,
# for node, vitest and browser suites. They are labelled "script" too, so
# the sanitizer runs, which instrument only our C++, can leave them out.
function(lv_add_script_test name label)
  if(LORVANE_FUZZ)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${ARGN} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS "${label};script")
endfunction()

# lv_project_libraries(<var>): every library target of the project that this
# tree builds, most dependent first, for programs that may use any of them
# (the core's internal target: benchmarks and fuzz targets reach its modules).
function(lv_project_libraries var)
  set(libs)
  foreach(t lorvane-core-internal lv-mls lv-sframe lv-hpke lv-base)
    if(TARGET ${t})
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(${var} ${libs} PARENT_SCOPE)
endfunction()
