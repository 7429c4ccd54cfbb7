// The earlier names of the test loop and coroutine assertion, kept for the
// magic socket's tests until they use testing/loop.h and
// testing/co_assert.h directly.
#pragma once

#include "testing/co_assert.h"
#include "testing/loop.h"

namespace zeze::testing {
using brimtest::RunLoop;
using brimtest::Sleep;
}  // namespace zeze::testing

#define ZEZE_CO_ASSERT(cond, ...) CO_ASSERT_TRUE(cond) __VA_ARGS__
