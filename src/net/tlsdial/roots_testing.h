// Test hooks of the certificate checks: included by tests only.
#pragma once

#include <string>

namespace tlsdial {

// Puts `pem` in the place of the built-in root until it goes, so that a
// test's own authority can stand in for it.
class ScopedBuiltinRootForTest {
 public:
  explicit ScopedBuiltinRootForTest(const std::string& pem);
  ~ScopedBuiltinRootForTest();
  ScopedBuiltinRootForTest(const ScopedBuiltinRootForTest&) = delete;
  ScopedBuiltinRootForTest& operator=(const ScopedBuiltinRootForTest&) = delete;
};

}  // namespace tlsdial
