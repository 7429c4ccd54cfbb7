// Fatal assertions inside coroutines. ASSERT_* leaves the function with
// `return`, which a coroutine cannot; these record the same failure and
// leave with `co_return`. Messages stream on as with ASSERT_*:
//   CO_ASSERT_TRUE(resp) << resp.error().Message();
#pragma once

#include <gtest/gtest.h>

// `co_return expr;` with a void `expr` evaluates it and returns, as the
// `return` in gtest's own fatal failure does.
#define BRIMTEST_CO_FATAL_FAILURE_(message) \
  co_return GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)

#define CO_ASSERT_TRUE(condition) \
  GTEST_TEST_BOOLEAN_(condition, #condition, false, true, BRIMTEST_CO_FATAL_FAILURE_)
#define CO_ASSERT_FALSE(condition) \
  GTEST_TEST_BOOLEAN_(!(condition), #condition, true, false, BRIMTEST_CO_FATAL_FAILURE_)
#define CO_ASSERT_EQ(val1, val2) \
  GTEST_PRED_FORMAT2_(::testing::internal::EqHelper::Compare, val1, val2, BRIMTEST_CO_FATAL_FAILURE_)
#define CO_ASSERT_NE(val1, val2) \
  GTEST_PRED_FORMAT2_(::testing::internal::CmpHelperNE, val1, val2, BRIMTEST_CO_FATAL_FAILURE_)
