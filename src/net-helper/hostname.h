#pragma once

#include <string>
#include <string_view>

namespace nethelper {

// The name this computer asks for on the mesh: lower case, letters a-z,
// digits and "-" only (space, "." and "_" become "-"), no "-" at either end,
// at most 60 characters; "brimfolio" when nothing is left.
std::string sanitizeHostname(std::string_view name);

}  // namespace nethelper
