# Fails when any test of the build directory BUILD_DIR has a skip regular
# expression, or when no test has the skip exit status: a skip is only ever
# an exit status that a test asked for (test_main.cpp).
#
#   cmake -DCTEST=ctest -DBUILD_DIR=... -P no_skip_expression.cmake
execute_process(COMMAND "${CTEST}" --show-only=json-v1 --test-dir "${BUILD_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE json ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "ctest --show-only failed (${status}): ${err}")
endif()
if(json MATCHES "\"SKIP_REGULAR_EXPRESSION\"")
  string(FIND "${json}" "\"SKIP_REGULAR_EXPRESSION\"" at)
  math(EXPR from "${at} - 600")
  if(from LESS 0)
    set(from 0)
  endif()
  string(SUBSTRING "${json}" ${from} 700 around)
  message(FATAL_ERROR "a test has a skip regular expression, so a failure can pass as a "
                      "skip; the first, in ctest --show-only=json-v1:\n${around}")
endif()
if(NOT json MATCHES "\"SKIP_RETURN_CODE\"")
  message(FATAL_ERROR "no test has SKIP_RETURN_CODE: the tests' explicit skips would count as failures")
endif()
