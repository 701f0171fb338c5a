# corvanta_package(NAME <lib> [SRCS ...] [DEPS ...] [TEST_DEPS ...] [LABELS ...])
#
# One package directory = one static library plus, when the directory holds
# *_test.cc files, one GoogleTest executable registered with CTest.
function(corvanta_package)
  cmake_parse_arguments(P "" "NAME" "SRCS;DEPS;TEST_DEPS;LABELS" ${ARGN})
  if(P_SRCS)
    add_library(${P_NAME} STATIC ${P_SRCS})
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
                        GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${P_NAME}_test PRIVATE CORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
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
