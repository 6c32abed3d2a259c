// Tests of the outcomes that test_main.cpp gives CTest, run by
// tests/expect_exit_status.cmake with one filter each (not discovered: one
// of them fails on purpose).
#include <gtest/gtest.h>

namespace {

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, SkipsOnPurpose) { GTEST_SKIP() << "asked for"; }

// A suite whose set-up fails: GoogleTest prints "[  SKIPPED ]" for its
// test, and the run must still fail.
class ProbeBrokenSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "a broken suite set-up"; }
};

TEST_F(ProbeBrokenSetUp, NeedsTheSetUp) { SUCCEED(); }

}  // namespace
