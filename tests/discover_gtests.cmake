# Test discovery of the GoogleTest binaries: CMake's own discovery script,
# then the skip regular expression it gives every test taken out again.
#
# That expression matches GoogleTest's "[  SKIPPED ]", which GoogleTest also
# prints for every test of a suite whose SetUpTestSuite failed; CTest then
# reports the failed run as skipped and the suite as passed.  Here a test
# program says "skipped on purpose" by its exit status alone (test_main.cpp,
# SKIP_RETURN_CODE), and no output is ever matched for a skip.
#
# Run by CMake in script mode with the arguments of CMake's script, in its
# place (tests/CMakeLists.txt).
include("${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake")

file(READ "${CTEST_FILE}" script)
string(REPLACE [=[ SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]]=] "" script "${script}")
if(script MATCHES "SKIP_REGULAR_EXPRESSION")
  message(FATAL_ERROR "${CTEST_FILE}: a skip regular expression is left after discovery; "
                      "tests/discover_gtests.cmake does not know this CMake's layout")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
