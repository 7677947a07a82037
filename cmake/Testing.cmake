# lv_add_tests(<library> <dir> [PREFIX <name>]): one GoogleTest executable per
# test source in <dir>, named <name>-<source> (<name> defaults to <library>).
# Files ending in _test.cpp are labelled "unit", _itest.cpp "integration"
# (they start the loopback homeserver), _e2e.cpp "e2e".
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
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1 -g1>)
endfunction()

function(lv_add_tests lib dir)
  if(LORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX" "")
  set(prefix "${lib}")
  if(arg_PREFIX)
    set(prefix "${arg_PREFIX}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_itest.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_e2e.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp")
  # The shared test support is compiled once into a library of its own.
  set(support_lib)
  if(support)
    set(support_lib "${prefix}-test-support")
    add_library(${support_lib} STATIC ${support})
    target_link_libraries(${support_lib} PUBLIC ${lib} GTest::gtest GTest::gmock)
    target_include_directories(${support_lib} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
                               "${CMAKE_SOURCE_DIR}/testing/cpp")
    lv_test_definitions(${support_lib})
    lv_test_build_options(${support_lib})
    target_precompile_headers(${support_lib} PRIVATE ${lv_test_pch_headers})
  endif()
  # Programs and the static support library compile with different
  # position-independence flags, so the programs share a header of their own.
  set(pch_owner)
  foreach(src ${sources})
    get_filename_component(name "${src}" NAME_WE)
    if(name MATCHES "_itest$")
      set(label integration)
    elseif(name MATCHES "_e2e$")
      set(label e2e)
    else()
      set(label unit)
    endif()
    set(exe "${prefix}-${name}")
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${support_lib} ${lib} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
                               "${CMAKE_SOURCE_DIR}/testing/cpp")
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
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label}
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()

# lv_add_script_test(<name> <label> <command...>): a test that runs a command,
# for node, vitest and browser suites.
function(lv_add_script_test name label)
  if(LORVANE_FUZZ)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${ARGN} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS ${label})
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
