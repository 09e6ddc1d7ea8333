# quor_add_gtest(NAME LABEL SOURCES ... LIBS ... [TIMEOUT seconds] [RUN_SERIAL])
# Builds one GoogleTest program and registers each of its tests with CTest under LABEL, so that a
# module's tests run alone with `ctest -L LABEL`.
include_guard(GLOBAL)

function(quor_add_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT QUOR_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Every test program keeps HOME and the XDG folders in a temporary folder of its own.
  if(NOT TARGET quor_test_own_settings)
    add_library(quor_test_own_settings OBJECT ${PROJECT_SOURCE_DIR}/tests/own_settings_folder.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quor_test_headers quor_test_own_settings GTest::gtest
                                        GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
