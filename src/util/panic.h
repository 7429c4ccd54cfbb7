// Programming errors that must not be survived (a broken invariant, a secret
// about to be misused) stop the process with a message on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace util {

[[noreturn]] inline void Panic(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace util
