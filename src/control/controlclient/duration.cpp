/*
 * Parses Go-style duration text: an optional sign, then one or more number-and-unit pairs whose
 * values are summed in nanoseconds. For example "1m30s" is 60e9 + 30e9 = 90e9 ns, and "1.5h" is
 * 1.5 × 3600e9 = 5.4e12 ns.
 */
#include "control/controlclient/duration.h"

#include <cctype>
#include <cmath>

#include "util/format.h"

namespace controlclient {

util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return util::Errorf("time: invalid duration %q", text); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" (or "-0") is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    // A run with no digits means a unit with no number, and a lone "." has no value.
    if (i == 0 || s.substr(0, i) == ".") return bad();
    const std::string number(s.substr(0, i));
    // Two dots in one number, as in "1.2.3s", are rejected.
    if (number.find('.') != number.rfind('.')) return bad();
    const long double value = std::strtold(number.c_str(), nullptr);
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') j++;
    const std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return bad();
    total += value * scale;
    // The limit is just under the int64 maximum of about 9.22e18 ns. It is checked after each
    // term, so an overflowing sum fails instead of wrapping.
    if (total > 9.2e18L) return bad();
  }
  // The sum is rounded to the nearest nanosecond before the sign is applied.
  const auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace controlclient
