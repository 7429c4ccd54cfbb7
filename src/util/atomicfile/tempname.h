// Naming shared by the platforms' writers.
#pragma once

#include <string>

namespace util::atomicfile {

// The folder of `path`; "." for a bare name.
std::string DirOf(const std::string& path);
// A fresh name beside `path`: its name, ".tmp" and a random suffix.
std::string TempNameBeside(const std::string& path);

}  // namespace util::atomicfile
