// Name forms the resolver compares: lower-case presentation names with a
// final dot.
#pragma once

#include <string>
#include <string_view>

namespace resolver {

std::string LowerASCII(std::string_view s);
// Whether `name` equals `suffix` or lies under it ("a.b." under "b."); the
// suffix "." covers every name.
bool NameHasSuffix(std::string_view name, std::string_view suffix);
// The reverse names DNS service discovery browses ("b._dns-sd._udp.<domain>"
// and its "db", "r", "dr" and "lb" kin): never answered locally.
bool IsBonjourBrowsingName(std::string_view name);

// Adds one to the process-wide counter `name`.
void Count(std::string_view name);

}  // namespace resolver
