/*
 * Helpers for names the resolver compares: ASCII lower-casing, suffix matching on label
 * boundaries, detection of service-discovery browse names, and counter increments.
 */
#include "net/dns/resolver/names.h"

#include "util/metrics.h"

namespace resolver {

// Only A to Z change; all other bytes, UTF-8 included, pass through.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool NameHasSuffix(std::string_view name, std::string_view suffix) {
  if (suffix == ".") return true;
  if (!name.ends_with(suffix)) return false;
  // The byte before the suffix must be a dot: with suffix "b.", the name "a.b." matches but "ab."
  // does not.
  return name.size() == suffix.size() || name[name.size() - suffix.size() - 1] == '.';
}

bool IsBonjourBrowsingName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = name.substr(0, dot);
  if (first != "b" && first != "db" && first != "r" && first != "dr" && first != "lb") return false;
  return name.substr(dot + 1).starts_with("_dns-sd._udp.");
}

void Count(std::string_view name) { util::metrics::GetCounter(name).Add(1); }

}  // namespace resolver
