# corvanta_source_dir_users(<file>...): files that name CORVANTA_SOURCE_DIR get
# it defined as the absolute source root. Only those: the path differs in
# every clone, so a file that sees it misses the compiler cache there. A file
# that starts using it needs CMake to run again (scripts/test always does).
function(corvanta_source_dir_users)
  foreach(f ${ARGN})
    if(NOT IS_ABSOLUTE ${f})
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(f MATCHES "\\.cc$" AND EXISTS ${f})
      file(STRINGS ${f} uses REGEX "CORVANTA_SOURCE_DIR" LIMIT_COUNT 1)
      if(uses)
        set_property(SOURCE ${f} APPEND PROPERTY COMPILE_DEFINITIONS CORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      endif()
    endif()
  endforeach()
endfunction()

# corvanta_test_pch: one precompiled header, built once, for every test
# executable: GoogleTest and the standard headers most tests include. Parsing
# them is a large part of compiling a small test file. Only system headers go
# here: a project header in it would rebuild every test whenever it changed.
function(corvanta_test_pch)
  if(TARGET corvanta_test_pch)
    return()
  endif()
  add_library(corvanta_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(corvanta_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(corvanta_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <vector>)
endfunction()

# corvanta_package(NAME <lib> [SRCS ...] [DEPS ...] [TEST_DEPS ...] [LABELS ...])
#
# One package directory = one static library plus, when the directory holds
# *_test.cc files, one GoogleTest executable registered with CTest.
function(corvanta_package)
  cmake_parse_arguments(P "" "NAME" "SRCS;DEPS;TEST_DEPS;LABELS" ${ARGN})
  if(P_SRCS)
    add_library(${P_NAME} STATIC ${P_SRCS})
    corvanta_source_dir_users(${P_SRCS})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  if(NOT CORVANTA_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  add_executable(${P_NAME}_test ${tests})
  target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} corvanta_testing
                        GTest::gmock GTest::gtest corvanta_testing_main)
  corvanta_test_pch()
  target_precompile_headers(${P_NAME}_test REUSE_FROM corvanta_test_pch)
  corvanta_source_dir_users(${tests})
  gtest_discover_tests(${P_NAME}_test
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${P_NAME}."
    TEST_LIST ${P_NAME}_test_TESTS
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests keeps only the first item of a list-valued property,
  # so the labels are applied after discovery by a script of our own.
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_test_labels.cmake")
  file(WRITE ${label_file}
    "if(DEFINED ${P_NAME}_test_TESTS)\n"
    "  set_tests_properties(\${${P_NAME}_test_TESTS} PROPERTIES LABELS \"${P_NAME};${P_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()
