#include "net-helper/hostname.h"

#include "util/utf8.h"

namespace nethelper {

std::string sanitizeHostname(std::string_view name) {
  std::string lower = util::ToLowerSimple(name);
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t width = 0;
    char32_t r = util::DecodeUtf8(rest, width);
    rest.remove_prefix(width);
    if (r == ' ' || r == '.' || r == '_') {
      out += '-';
    } else if (r == '-' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z')) {
      out += static_cast<char>(r);
    }
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "brimfolio";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // The cut comes after the trim, so a name cut at a hyphen keeps it.
  if (out.size() > 60) out.resize(60);
  return out;
}

}  // namespace nethelper
