// The main function of every GoogleTest binary of the project.
//
// CTest reads a test's outcome from its exit status alone:
//   0                     every test that ran passed, none skipped;
//   EXPLICIT_SKIP_STATUS  no failure, and at least one test asked to be
//                         skipped with GTEST_SKIP (CTest: "Skipped");
//   anything else         a failure, a failed SetUpTestSuite or
//                         TearDownTestSuite included (CTest: "Failed").
// GoogleTest marks the tests of a suite whose set-up failed as skipped but
// reports the run as failed, so here such a run fails: a skip is only ever
// one that a test asked for.  No output is matched for a skip.
#include <gtest/gtest.h>

#ifndef EXPLICIT_SKIP_STATUS
#error "EXPLICIT_SKIP_STATUS must be defined (tests/CMakeLists.txt)"
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status != 0) return status;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? EXPLICIT_SKIP_STATUS : 0;
}
