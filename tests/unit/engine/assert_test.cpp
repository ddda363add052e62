#include "base/assert.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(EngineAssert, PassesWhenTheConditionHoldsAndEvaluatesItOnce) {
  int evaluations = 0;
  ENGINE_ASSERT(++evaluations == 1, "the condition is evaluated once");
  EXPECT_EQ(evaluations, 1);
}

// Runs in every build type: the ci build defines NDEBUG, and the assertion must not depend on it.
TEST(EngineAssertDeathTest, AbortsWithOneLineNamingThePlaceTheConditionAndWhy) {
  const int answers = 3;
  const std::string expected = "^[^\n]*assert_test\\.cpp:" + std::to_string(__LINE__ + 2) +
                               ": ENGINE_ASSERT\\(answers == 2\\) failed: at most two answers\n$";
  EXPECT_DEATH(ENGINE_ASSERT(answers == 2, "at most two answers"), expected);
}

}  // namespace
