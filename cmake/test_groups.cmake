# Run by CTest, not at configure time: registers one package's GoogleTest
# executable as CTest entries that each run a group of its tests in one
# process. Starting an instrumented test process costs far more than most
# tests (loading, registering the globals with AddressSanitizer, the leak scan
# at exit): one process per test spent about four fifths of the suite's CPU.
#
# Whole suites are packed together up to `corvanta_group_limit` tests per
# entry, in the executable's own order; a larger suite is split into parts.
# An entry is named after its package and suites, e.g. "pkg.SuiteA+SuiteB" or
# "pkg.BigSuite.part2"; the failing test is named in the entry's output.
#
# Inputs: corvanta_group_exe, corvanta_group_prefix, corvanta_group_labels,
# corvanta_group_dir.

set(corvanta_group_limit 8)

if(NOT EXISTS "${corvanta_group_exe}")
  add_test("${corvanta_group_prefix}.NOT_BUILT" "${corvanta_group_exe}")
  return()
endif()

set(_cg_cache "${corvanta_group_exe}.ctest-groups.cmake")
if("${corvanta_group_exe}" IS_NEWER_THAN "${_cg_cache}")
  execute_process(COMMAND "${corvanta_group_exe}" --gtest_list_tests
    WORKING_DIRECTORY "${corvanta_group_dir}" TIMEOUT 120
    OUTPUT_VARIABLE _cg_out ERROR_VARIABLE _cg_err RESULT_VARIABLE _cg_rc)
  if(NOT _cg_rc EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${corvanta_group_exe} failed (${_cg_rc}):\n${_cg_out}\n${_cg_err}")
  endif()

  # Parameter comments ("  # GetParam() = ...") may hold any text.
  string(REGEX REPLACE "  #[^\n]*" "" _cg_out "${_cg_out}")
  string(REPLACE ";" "" _cg_out "${_cg_out}")
  string(REPLACE "\n" ";" _cg_lines "${_cg_out}")

  set(_cg_body "")
  set(_cg_chunk_suites "")
  set(_cg_chunk_tests "")
  set(_cg_suite "")
  set(_cg_suite_tests "")

  function(_cg_emit name tests)
    list(JOIN tests ":" filter)
    set(body "${_cg_body}add_test([==[${corvanta_group_prefix}.${name}]==] [==[${corvanta_group_exe}]==]")
    string(APPEND body " [==[--gtest_filter=${filter}]==])\n")
    string(APPEND body "set_tests_properties([==[${corvanta_group_prefix}.${name}]==] PROPERTIES")
    string(APPEND body " WORKING_DIRECTORY [==[${corvanta_group_dir}]==] LABELS [==[${corvanta_group_labels}]==])\n")
    set(_cg_body "${body}" PARENT_SCOPE)
  endfunction()

  macro(_cg_flush)
    if(_cg_chunk_tests)
      list(JOIN _cg_chunk_suites "+" _cg_name)
      _cg_emit("${_cg_name}" "${_cg_chunk_tests}")
    endif()
    set(_cg_chunk_suites "")
    set(_cg_chunk_tests "")
  endmacro()

  macro(_cg_end_suite)
    list(LENGTH _cg_suite_tests _cg_n)
    list(LENGTH _cg_chunk_tests _cg_have)
    math(EXPR _cg_total "${_cg_have} + ${_cg_n}")
    if(_cg_n GREATER corvanta_group_limit)
      _cg_flush()
      set(_cg_part 0)
      while(_cg_suite_tests)
        math(EXPR _cg_part "${_cg_part} + 1")
        set(_cg_piece "")
        foreach(_cg_i RANGE 1 ${corvanta_group_limit})
          if(_cg_suite_tests)
            list(POP_FRONT _cg_suite_tests _cg_t)
            list(APPEND _cg_piece "${_cg_t}")
          endif()
        endforeach()
        _cg_emit("${_cg_suite}.part${_cg_part}" "${_cg_piece}")
      endwhile()
    elseif(_cg_n GREATER 0)
      if(_cg_total GREATER corvanta_group_limit)
        _cg_flush()
      endif()
      list(APPEND _cg_chunk_suites "${_cg_suite}")
      list(APPEND _cg_chunk_tests ${_cg_suite_tests})
    endif()
    set(_cg_suite_tests "")
  endmacro()

  foreach(_cg_line IN LISTS _cg_lines)
    if(_cg_line MATCHES "^([^ ].*)\\.$")
      _cg_end_suite()
      set(_cg_suite "${CMAKE_MATCH_1}")
    elseif(_cg_line MATCHES "^  +([^ ]+)")
      set(_cg_test "${CMAKE_MATCH_1}")
      # Disabled tests are not run, as GoogleTest does by default.
      if(NOT _cg_suite MATCHES "(^|/)DISABLED_" AND NOT _cg_test MATCHES "^DISABLED_")
        list(APPEND _cg_suite_tests "${_cg_suite}.${_cg_test}")
      endif()
    endif()
  endforeach()
  _cg_end_suite()
  _cg_flush()
  file(WRITE "${_cg_cache}" "${_cg_body}")
endif()
include("${_cg_cache}")
